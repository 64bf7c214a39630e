// The settings store reading a settings file of any bytes: it never crashes,
// and what the next save writes reads back as the same settings.
#include "fuzz_support.h"

#include "common/JsonConfig.h"

#include <json/reader.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

std::string g_folder;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input as the store reads it (comments allowed, any root), damaged or not.
Json::Value parse_input(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception&) {
    return Json::Value();
  }
  return value;
}

Json::Value parse_saved(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  FUZZ_CHECK(reader->parse(text.data(), text.data() + text.size(), &value, &errors));
  FUZZ_CHECK(value.isObject());
  return value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string scratch = fuzz::scratch_folder("settings");
  // The password key goes to a key file in the scratch folder; no keyring is asked.
  setenv("XDG_DATA_HOME", (scratch + "/data").c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  g_folder = scratch + "/store";
  mkdir(g_folder.c_str(), 0700);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::empty_folder(g_folder);
  const std::string path = g_folder + "/S.dat";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  JsonConfig first("S", g_folder.c_str());
  first.load();
  if (first.isEmpty())
    return 0;
  first.save();
  const std::string saved = read_file(path);
  const Json::Value written = parse_saved(saved);

  JsonConfig second("S", g_folder.c_str());
  FUZZ_CHECK(second.load());
  for (const std::string& name : written.getMemberNames())
    FUZZ_CHECK(first.get_json(name) == second.get_json(name));
  // Nothing the store read is lost on the way to the file.
  const Json::Value input = parse_input(std::string(reinterpret_cast<const char*>(data), size));
  if (input.isObject()) {
    for (const std::string& name : input.getMemberNames())
      FUZZ_CHECK(name == "password" || (written.isMember(name) && written[name] == first.get_json(name)));
  }

  // Saved again, the same document (the password's encryption differs each time).
  second.save();
  Json::Value rewritten = parse_saved(read_file(path));
  Json::Value expected = written;
  expected.removeMember("password");
  rewritten.removeMember("password");
  FUZZ_CHECK(expected == rewritten);
  return 0;
}
