// Thumbnails and previews: real pictures and videos on a real server on loopback, read back by ImageMagick.
#include "live_server.h"
#include "picture_fixtures.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fendrel_test {
namespace {

namespace fs = boost::filesystem;

// The fixture folder, made once for the whole program.
const std::string& sources_folder() {
  // Runs on the first call and never again: a function-local static is initialised once, even when
  // threads race for it. If a source can't be made, EXPECT_EQ records the failure in whichever
  // test called first, and the path is still returned.
  static const std::string folder = [] {
    // Each % becomes a random hex digit, so two runs at the same time get folders of their own.
    const fs::path path = fs::temp_directory_path() / fs::unique_path("fendrel-pictures-%%%%-%%%%");
    const std::string failure = make_picture_sources(path.string());
    EXPECT_EQ(failure, "");
    return path.string();
  }();
  return folder;
}

// TearDown of an environment runs after the last test, so the fixtures outlive every single test
// and are removed once.
struct SourcesCleanup : ::testing::Environment {
  void TearDown() override {
    boost::system::error_code ec;
    // The error_code overload reports a failed removal in ec instead of throwing out of TearDown.
    fs::remove_all(sources_folder(), ec);
  }
};
// Registered during static initialisation because environments must be added before RUN_ALL_TESTS.
// GoogleTest owns the object from here on, so it must not be deleted.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new SourcesCleanup);

// Takes the head up to the first line break. Without one, find gives npos and substr returns the
// whole head.
std::string status_line(const response& r) {
  return r.head.substr(0, r.head.find("\r\n"));
}

// ("photo.jpg", "thumb") gives "/photo.jpg?thumb". Nothing is escaped, so names must already be
// fit for a URL.
std::string url_of(const std::string& name, const char* kind) {
  return "/" + name + "?" + kind;
}

// Tests adjust settings, thumbnails_on and password first and call start() afterwards;
// configure_handler passes the values on to the handler. A change made after that needs a new
// handler to count, as in ANewServerReadsTheCacheOfTheLastOne.
class ThumbnailTest : public LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    // The helper program comes from the build tree, so the tests run the one just built and not an
    // installed one.
    settings.limits.program = FENDREL_BINARY_DIR "/lib/fendrel/fendrel-thumbnailer";
    // Lies under this test's base, so pictures cached by one test can't answer the requests of
    // another.
    settings.cache_folder = (base / "cache" / "Fendrel" / "thumbnails").string();
    settings.workers = 2;
  }

  void configure_handler(http::server2::file_server& h) override {
    if (thumbnails_on)
      h.enable_thumbnails(settings);
    if (!password.empty())
      h.set_share_password(password);
  }

  void start() { start_server(4, 0, std::chrono::seconds(30)); }

  // Copies a fixture into the served folder, under its own name when as is empty. An existing file
  // of that name is overwritten, so a test can swap the content behind a URL.
  void share(const std::string& name, const std::string& as = std::string()) {
    fs::copy_file(fs::path(sources_folder()) / name, fs::path(root) / (as.empty() ? name : as),
                  fs::copy_option::overwrite_if_exists);
  }

  // Valid only between start() and a reset of handler, and only with thumbnails_on, because the
  // pointer is dereferenced unchecked.
  http::server2::thumbnail_service& service() { return *handler->thumbnails(); }

  http::server2::thumbnail_service::settings settings;
  bool thumbnails_on = true;
  std::string password;
};

// Each source kind at both sizes: fits, kept aspect, upright, flattened,
// 8-bit JPEG with 1 or 3 components and no metadata.
TEST_F(ThumbnailTest, EverySourceKindMakesAnUprightJpegWithoutMetadataAtBothSizes) {
  for (const auto& source : picture_sources())
    share(source.name);
  start();
  for (const auto& source : picture_sources()) {
    for (const int side : {320, 2048}) {
      const std::string where = std::string(source.name) + " at " + std::to_string(side);
      // The query word picks the size: thumb is held to a longer side of 320, preview to 2048.
      const auto r = get(port, url_of(source.name, side == 320 ? "thumb" : "preview"));
      // Fatal, since the checks below need a picture; the body is printed because it may tell why
      // the server refused.
      ASSERT_EQ(status_line(r), "HTTP/1.1 200 OK") << where << "\n" << r.body;
      EXPECT_EQ(header(r, "Content-Type"), "image/jpeg") << where;
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size())) << where;
      const jpeg_facts facts = inspect_jpeg(r.body);
      ASSERT_TRUE(facts.valid) << where;
      EXPECT_FALSE(facts.metadata) << where;
      // Four components would mean CMYK was passed through instead of being converted.
      EXPECT_TRUE(facts.components == 1 || facts.components == 3) << where;
      int width = 0;
      int height = 0;
      fitted(source.width, source.height, side, width, height);
      // One pixel of slack allows for rounding of the scaled side; the longer side is checked
      // exactly below.
      EXPECT_NEAR(facts.width, width, 1) << where;
      EXPECT_NEAR(facts.height, height, 1) << where;
      EXPECT_EQ(std::max(facts.width, facts.height), std::max(width, height)) << where;
      // A negative x marks a source without a colour to sample, so its checks end with the
      // dimensions.
      if (source.x < 0)
        continue;
      const rgb_picture picture = decode_jpeg(r.body, (base / "decoded.jpg").string());
      ASSERT_EQ(picture.width, facts.width) << where;
      int red = 0, green = 0, blue = 0;
      // The position is a fraction of the width and height, so one sample point serves both sizes.
      picture.at(source.x, source.y, red, green, blue);
      // A negative red means no exact colour is known. The three channels must then sum to more
      // than 150 of a possible 765; black would give 0.
      if (source.red < 0) {
        // Not the black first frame.
        EXPECT_GT(red + green + blue, 150) << where;
        continue;
      }
      // Scaling, colour conversion and JPEG loss shift colours, hence the wide margin: a channel
      // expected at 255 passes down to 195.
      EXPECT_NEAR(red, source.red, 60) << where;
      EXPECT_NEAR(green, source.green, 60) << where;
      EXPECT_NEAR(blue, source.blue, 60) << where;
    }
  }
  // The oriented photo's stored bottom half (blue) is shown at the bottom.
  const auto r = get(port, "/photo.jpg?thumb");
  const rgb_picture picture = decode_jpeg(r.body, (base / "decoded.jpg").string());
  int red = 0, green = 0, blue = 0;
  // Half across and nine tenths down. The low red matters as much as the high blue, as white would
  // pass the blue check alone.
  picture.at(0.5, 0.9, red, green, blue);
  EXPECT_GT(blue, 200);
  EXPECT_LT(red, 60);
}

// Validators: a tag of its own per kind, 304 on it, HEAD without a body, and
// a new tag and picture once the file changes.
TEST_F(ThumbnailTest, HeadsValidatorsAndAChangedFile) {
  // Served under a neutral name so that another picture can later take its place at the same URL.
  share("pic.webp", "p.webp");
  start();
  const auto thumb = get(port, "/p.webp?thumb");
  const auto preview = get(port, "/p.webp?preview");
  const auto file = get(port, "/p.webp");
  const std::string tag = header(thumb, "ETag");
  ASSERT_EQ(status_line(thumb), "HTTP/1.1 200 OK");
  EXPECT_EQ(header(thumb, "Cache-Control"), "max-age=600");
  ASSERT_FALSE(tag.empty());
  EXPECT_NE(tag, header(preview, "ETag"));
  EXPECT_NE(tag, header(file, "ETag"));

  const auto head = get(port, "/p.webp?thumb", "HEAD");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  // HEAD must announce the length GET would send, although its own body is empty.
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(thumb.body.size()));
  EXPECT_EQ(header(head, "ETag"), tag);
  EXPECT_EQ(head.body, "");

  const auto again = send_request(port, "GET /p.webp?thumb HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " +
                                            tag + "\r\n\r\n");
  EXPECT_EQ(status_line(again), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(header(again, "ETag"), tag);
  EXPECT_EQ(again.body, "");

  // Replaced by a red picture of another size.
  fs::remove(fs::path(root) / "p.webp");
  // The content is now a JPEG while the name still says webp, so this also needs the format to be
  // taken from the content.
  share("cmyk.jpg", "p.webp");
  // Sends the old tag on purpose: a server that still held it valid would answer 304 and leave the
  // client with the old picture.
  const auto changed = send_request(port, "GET /p.webp?thumb HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " +
                                              tag + "\r\n\r\n");
  ASSERT_EQ(status_line(changed), "HTTP/1.1 200 OK");
  EXPECT_NE(header(changed, "ETag"), tag);
  const jpeg_facts facts = inspect_jpeg(changed.body);
  // The new source is square, so 320 by 320 shows that the picture was made anew and not just
  // retagged.
  EXPECT_EQ(facts.width, 320);
  EXPECT_EQ(facts.height, 320);
}

TEST_F(ThumbnailTest, RefusalsAndMissingFiles) {
  write_file("notes.txt", "just some text, not a picture");
  write_file("empty.jpg", "");
  write_file("folder/inside.txt", "x");
  // Opens like a JPEG and goes on with 3000 bytes of filler, so the beginning looks right but
  // nothing can be decoded.
  write_file("broken.jpg", std::string("\xff\xd8\xff\xe0", 4) + std::string(3000, 'z'));
  write_file("broken.mp4", "ftypisom but nothing a decoder could use");
  // A perfectly good picture, so the 404 expected for it below can only come from its name.
  write_file(".fendrel-upload-1234.jpg", read_file(sources_folder() + "/cmyk.jpg"));
  write_file("page.pdf", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n");
  // 40000 x 40000 is 1.6 billion pixels, about 4.8 GB at three bytes each, if it were ever
  // unpacked.
  write_zero_png((fs::path(root) / "bomb.png").string(), 40000, 40000, false);
  share("cmyk.jpg", "good.jpg");
  start();
  const struct {
    const char* target;
    const char* status;
  } cases[] = {
      {"/notes.txt?thumb", "HTTP/1.1 415 Unknown"},
      {"/empty.jpg?thumb", "HTTP/1.1 415 Unknown"},
      {"/folder?thumb", "HTTP/1.1 415 Unknown"},
      {"/broken.jpg?preview", "HTTP/1.1 415 Unknown"},
      {"/broken.mp4?thumb", "HTTP/1.1 415 Unknown"},
      {"/page.pdf?thumb", "HTTP/1.1 415 Unknown"},
      {"/bomb.png?thumb", "HTTP/1.1 415 Unknown"},
      {"/missing.jpg?thumb", "HTTP/1.1 404 Not Found"},
      {"/folder/missing.jpg?preview", "HTTP/1.1 404 Not Found"},
      {"/.fendrel-upload-1234.jpg?thumb", "HTTP/1.1 404 Not Found"},
      {"/../etc/passwd?thumb", "HTTP/1.1 404 Not Found"},
      {"/good.jpg?thumbs", "HTTP/1.1 200 OK"}, // not ours: the file itself
  };
  for (const auto& c : cases) {
    const auto r = get(port, c.target);
    // Twelve characters cover "HTTP/1.1 415", so the reason phrases in the table are not compared.
    EXPECT_EQ(status_line(r).substr(0, 12), std::string(c.status).substr(0, 12)) << c.target;
    if (std::string(c.status).find("415") != std::string::npos) {
      // A 415 must carry the page's own wording about previews, not just a bare status.
      EXPECT_NE(r.body.find("预览"), std::string::npos) << c.target;
    }
  }
  // The bomb was refused from its header: no thumbnailer died for it.
  EXPECT_EQ(service().crashes(), 0u);
  // After all these refusals a sound picture must still be made.
  EXPECT_EQ(status_line(get(port, "/good.jpg?thumb")), "HTTP/1.1 200 OK");
}

// A decoder that overruns its CPU time is killed; its request gets 415, the
// file is not tried again until it changes, and the next picture is made by
// a new thumbnailer.
TEST_F(ThumbnailTest, AnOverrunningThumbnailerIsKilledAndReplaced) {
#if defined(__SANITIZE_ADDRESS__)
  // The limit is set for the plain build: instrumented, even a small picture
  // can pass 100 ms of CPU time.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  settings.limits.cpu_ms = 100;
  // With a single worker, after.jpg can only be made if the killed thumbnailer is replaced.
  settings.workers = 1;
  // 256 million pixels, far more than 100 ms of CPU time can decode.
  write_zero_png((fs::path(root) / "huge.png").string(), 16000, 16000, true);
  share("cmyk.jpg", "after.jpg");
  start();
  EXPECT_EQ(status_line(get(port, "/huge.png?thumb")), "HTTP/1.1 415 Unknown");
  EXPECT_EQ(service().crashes(), 1u);
  EXPECT_EQ(status_line(get(port, "/after.jpg?thumb")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(get(port, "/huge.png?thumb")), "HTTP/1.1 415 Unknown");
  // Still 1 after the second request for huge.png: a fresh attempt would have been killed too and
  // counted as 2.
  EXPECT_EQ(service().crashes(), 1u);
}

// Resident memory of this process, which is also the server's, in KiB; -1 when the line isn't
// found.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 tests only the start of the line. From "VmRSS:   12345 kB" stol skips
    // the blanks and stops at the unit, giving 12345.
    if (line.rfind("VmRSS:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return -1;
}

// 40 requests at once are all made, in other processes; the same picture
// asked for ten times at once is decoded once; small files are answered
// meanwhile.
TEST_F(ThumbnailTest, FortyAtOnceSameOnesJoinedSmallFilesStillAnswered) {
  // 12 MP photos: decoding one in this process would take 36 MB.
  ASSERT_EQ(run_program({"convert", "-size", "4000x3000", "plasma:", "-quality", "90",
                         (fs::path(root) / "big.jpg").string()})
                .status,
            0);
  // Equal bytes under different names: each copy counts as a file of its own and has to be decoded
  // separately.
  for (int i = 0; i < 30; ++i)
    fs::copy_file(fs::path(root) / "big.jpg", fs::path(root) / ("big" + std::to_string(i) + ".jpg"));
  write_file("small.txt", "small");
  start();
  // Measured after the start, so the server's own set-up doesn't count towards the growth.
  const long before = resident_kib();
  std::vector<std::string> targets;
  for (int i = 0; i < 30; ++i)
    targets.push_back("/big" + std::to_string(i) + ".jpg?thumb");
  for (int i = 0; i < 10; ++i)
    targets.push_back("/big.jpg?preview");
  // Sized before the threads start, so each writes to its own element without a lock and the
  // vector never moves. The answers are read after the joins.
  std::vector<response> answers(targets.size());
  std::vector<std::thread> clients;
  // i is captured by value because the loop changes it while the threads run.
  for (std::size_t i = 0; i < targets.size(); ++i)
    clients.emplace_back([&, i] { answers[i] = get(port, targets[i]); });
  // The small file is only a fair test once pictures are queueing, so wait for a backlog first.
  ASSERT_TRUE(eventually([&] { return service().waiting() > 10; }));
  const auto small = get(port, "/small.txt");
  EXPECT_EQ(small.body, "small");
  // Read after the small answer arrived: pictures still waiting prove that it overtook them.
  EXPECT_GT(service().waiting(), 0u) << "the small file waited for the pictures";
  for (auto& client : clients)
    client.join();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(status_line(answers[i]), "HTTP/1.1 200 OK") << targets[i];
    EXPECT_TRUE(inspect_jpeg(answers[i].body).valid) << targets[i];
  }
  // 30 thumbnails of separate files plus one preview shared by its ten requests.
  EXPECT_EQ(service().decoded(), 31u);
  // Two workers decoding here would hold 2 x 36 MB = 72 MB, more than the 64 MiB allowed.
  EXPECT_LT(resident_kib() - before, 64 * 1024) << "pictures were decoded inside the server";
}

TEST_F(ThumbnailTest, PastTheWaitingBoundRequestsGet503WithRetryAfter) {
  settings.workers = 1;
  settings.most_waiting = 2;
  // 144 million pixels each keep the one worker busy long enough for the third request to meet a
  // full queue.
  for (int i = 0; i < 3; ++i)
    write_zero_png((fs::path(root) / ("slow" + std::to_string(i) + ".png")).string(), 12000, 12000, true);
  start();
  std::vector<std::thread> clients;
  std::vector<response> answers(2);
  for (int i = 0; i < 2; ++i)
    clients.emplace_back([&, i] { answers[i] = get(port, "/slow" + std::to_string(i) + ".png?thumb"); });
  // Both requests must be counted before the third goes out, or it could find room and be
  // accepted.
  ASSERT_TRUE(eventually([&] { return service().waiting() == 2; }));
  const auto refused = get(port, "/slow2.png?thumb");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(header(refused, "Retry-After"), "5");
  for (auto& client : clients)
    client.join();
  // The refusal must not cost the two admitted requests their pictures.
  for (const auto& answer : answers)
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
}

mode_t mode_of(const fs::path& path) {
  // Zeroed so that a failed stat yields mode 0, which fails the comparisons, instead of leftover
  // bytes.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

// The cache folder and its files are private, and hold what was sent.
TEST_F(ThumbnailTest, DiskCacheIsPrivate) {
  share("cmyk.jpg");
  start();
  const fs::path folder = settings.cache_folder;
  const auto first = get(port, "/cmyk.jpg?thumb");
  ASSERT_EQ(status_line(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files.push_back(entry.path());
  // Exactly one, so no temporary file is left beside the finished picture.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(mode_of(files[0]), 0600u);
  EXPECT_EQ(read_file(files[0].string()), first.body);
}

// A second request, even of a new server, reads the cache; the cache stays
// within its bound, the least recently read first out.
TEST_F(ThumbnailTest, ANewServerReadsTheCacheOfTheLastOne) {
  for (const char* name : {"cmyk.jpg", "pic.webp", "photo.jpg"})
    share(name);
  start();
  for (const char* name : {"cmyk.jpg", "pic.webp", "photo.jpg"})
    ASSERT_EQ(status_line(get(port, std::string("/") + name + "?thumb")), "HTTP/1.1 200 OK");
  EXPECT_EQ(service().decoded(), 3u);
  // The loop's thread is joined before server, handler and cache are destroyed, so nothing still
  // runs on them. The folder on disk stays for the next server.
  server->stop();
  loop.join();
  server.reset();
  handler.reset();
  cache.reset();
  // Bound to three pictures' bytes: the next one pushes out the oldest read.
  settings.cache_bytes = 0;
  // The three cached files exactly fill the new bound, so a fourth forces something out. It must
  // be set before start().
  for (const auto& entry : fs::directory_iterator(settings.cache_folder))
    settings.cache_bytes += fs::file_size(entry.path());
  start();
  const auto again = get(port, "/cmyk.jpg?thumb");
  EXPECT_EQ(status_line(again), "HTTP/1.1 200 OK");
  // The count belongs to the new service and starts at 0; staying there shows that the picture
  // came from disk.
  EXPECT_EQ(service().decoded(), 0u);
  // Reads a clock tick of the file system apart, so their order is on disk.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  get(port, "/pic.webp?thumb");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  get(port, "/photo.jpg?thumb");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  share("tall.tif");
  get(port, "/tall.tif?thumb");
  EXPECT_LE(service().disk_cache().bytes(), settings.cache_bytes);
  // Just tall.tif: the webp and the photo were read from the cache like cmyk.jpg.
  EXPECT_EQ(service().decoded(), 1u);
  // cmyk.jpg was read first, so it went first.
  get(port, "/cmyk.jpg?thumb");
  // One more than before, so cmyk.jpg was gone and had to be made again.
  EXPECT_EQ(service().decoded(), 2u);
}

TEST_F(ThumbnailTest, ThePasswordAppliesAndOffMeans404) {
  share("cmyk.jpg");
  password = "secret";
  start();
  EXPECT_EQ(status_line(get(port, "/cmyk.jpg?thumb")), "HTTP/1.1 401 Unauthorized");
  const auto allowed = send_request(
      port, "GET /cmyk.jpg?thumb HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic dTpzZWNyZXQ=\r\n\r\n");
  EXPECT_EQ(status_line(allowed), "HTTP/1.1 200 OK");
  // One picture for two requests: the one answered 401 never reached a thumbnailer.
  EXPECT_EQ(service().decoded(), 1u);
}

TEST_F(ThumbnailTest, OffAnswers404AndTheFileStillServes) {
  share("cmyk.jpg");
  // enable_thumbnails is then not called, so this test must not use service().
  thumbnails_on = false;
  start();
  EXPECT_EQ(status_line(get(port, "/cmyk.jpg?thumb")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(get(port, "/cmyk.jpg?preview", "HEAD")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(get(port, "/cmyk.jpg")), "HTTP/1.1 200 OK");
}

// fendrel-serve finds its thumbnailer beside itself, and --no-thumbnails
// turns it off.
TEST_F(ThumbnailTest, FendrelServeMakesThumbnailsUnlessTold) {
  share("cmyk.jpg");
  ::setenv("XDG_CACHE_HOME", (base / "xdg-cache").c_str(), 1);
  // The run with thumbnails goes first and creates the cache folder whose mode is checked after
  // the loop.
  for (const bool off : {false, true}) {
    // Port 0 lets the system choose a free one; the real number is read from the line the program
    // prints.
    std::vector<std::string> args = {"--address", "127.0.0.1", "--port", "0", root};
    if (off)
      args.insert(args.begin(), "--no-thumbnails");
    serve_process serve(args);
    const auto listening = serve.wait_for(kListening);
    ASSERT_FALSE(listening.empty());
    const auto serve_port = static_cast<unsigned short>(std::stoi(listening[2].str()));
    const auto r = get(serve_port, "/cmyk.jpg?thumb");
    EXPECT_EQ(status_line(r), off ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK");
    if (!off) {
      EXPECT_TRUE(inspect_jpeg(r.body).valid);
    }
    serve.signal(SIGTERM);
    // SIGTERM must end in an orderly exit with code 0, not in death by the signal.
    EXPECT_EQ(serve.wait_exit(), 0);
  }
  EXPECT_EQ(mode_of(base / "xdg-cache" / "Fendrel" / "thumbnails"), 0700u);
  ::unsetenv("XDG_CACHE_HOME");
}

} // namespace
} // namespace fendrel_test
