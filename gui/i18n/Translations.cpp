/*
 * Picks the interface language from environment variables and installs the matching wxWidgets
 * catalogs. SetUpTranslations registers the catalog folders first, because the list of available
 * catalogs is read from them, then passes that list and getenv to ChooseLanguage as callbacks.
 * ChooseLanguage thus depends only on the lookups it is given, and its answer sets both the
 * wxWidgets language and the C library's message locale.
 */
#include "gui/i18n/Translations.h"

#include "gui/MainApp.h"

#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>

namespace fendrel::i18n {

const char* const kDomain = "fendrel";
const char* const kSourceLanguage = "zh_CN";

namespace {

// An unset variable reads like an empty one, so the fallbacks need only empty().
std::string Value(const EnvironmentLookup& environment, const char* name) {
  const char* value = environment(name);
  return value ? std::string(value) : std::string();
}

// "de_DE.UTF-8@euro" asks for "de_DE".
std::string Tag(const std::string& name) { return name.substr(0, name.find_first_of(".@")); }

bool IsCLocale(const std::string& locale) {
  const std::string tag = Tag(locale);
  return tag.empty() || tag == "C" || tag == "POSIX";
}

} // namespace

std::string ChooseLanguage(const EnvironmentLookup& environment, const CatalogCheck& hasCatalog) {
  std::string locale = Value(environment, "LC_ALL");
  if (locale.empty())
    locale = Value(environment, "LC_MESSAGES");
  if (locale.empty())
    locale = Value(environment, "LANG");

  std::vector<std::string> asked;
  // As in gettext, the LANGUAGE list counts only beside a real locale.
  if (!IsCLocale(locale)) {
    const std::string list = Value(environment, "LANGUAGE");
    // Empty entries are skipped: "de::fr" gives "de" (0 to 2), nothing at 3, then "fr" (4 to 6).
    for (size_t start = 0; start <= list.size();) {
      const size_t end = std::min(list.find(':', start), list.size());
      if (end > start)
        asked.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  // The locale itself is tried last, after the whole LANGUAGE list.
  asked.push_back(locale);

  for (const std::string& name : asked) {
    if (IsCLocale(name))
      continue;
    const std::string tag = Tag(name);
    const std::string language = tag.substr(0, tag.find('_'));
    // "zh_TW" ends here too; the source texts need no catalog, so none is looked for.
    if (language == "zh")
      return kSourceLanguage;
    if (hasCatalog(tag))
      return tag;
    if (hasCatalog(language))
      return language;
  }
  return "en";
}

std::vector<std::string> CatalogFolders() { return {ProgramFolder() + "/../share/locale"}; }

std::string SetUpTranslations(const std::vector<std::string>& extraFolders) {
  std::vector<std::string> folders = extraFolders;
  for (const std::string& folder : CatalogFolders())
    folders.push_back(folder);
  for (const std::string& folder : folders)
    wxFileTranslationsLoader::AddCatalogLookupPathPrefix(wxString::FromUTF8(folder));

  auto* translations = new wxTranslations;
  // Set takes ownership, so the pointer is not deleted here.
  wxTranslations::Set(translations);
  const wxArrayString available = translations->GetAvailableTranslations(kDomain);
  const std::string language =
      ChooseLanguage([](const char* name) { return std::getenv(name); },
                     [&](const std::string& lang) { return available.Index(lang) != wxNOT_FOUND; });
  translations->SetLanguage(language);
  // The toolkit's own texts (stock buttons, the folder picker's button).
  translations->AddStdCatalog();
  // Naming the texts' own language lets this succeed without a catalog file when Chinese was
  // chosen.
  if (!translations->AddCatalog(kDomain, wxLANGUAGE_CHINESE_SIMPLIFIED))
    wxLogDebug("no catalog %s for %s", kDomain, language);
  // GTK's dialogs translate with the C library's gettext: English is their
  // untranslated text, whatever language the locale names.
  std::setlocale(LC_MESSAGES, language == "en" ? "C" : "");
  return language;
}

} // namespace fendrel::i18n
