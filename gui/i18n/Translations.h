// The program's language. Its texts are written in Chinese and are the
// message ids of the catalogs; any other language is a catalog chosen from
// the environment the way gettext programs choose.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fendrel::i18n {

// The catalog domain of the program's own texts.
extern const char* const kDomain;
// The language the texts in the code are written in.
extern const char* const kSourceLanguage;

using EnvironmentLookup = std::function<const char*(const char*)>;
using CatalogCheck = std::function<bool(const std::string&)>;

// The language to show, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG:
// kSourceLanguage for any Chinese locale, otherwise the first language asked
// for that has a catalog ("de_AT", then "de"), otherwise "en".
std::string ChooseLanguage(const EnvironmentLookup& environment, const CatalogCheck& hasCatalog);

// Folders holding LANG/LC_MESSAGES/fendrel.mo for an installed program and
// for one run from the build tree: share/locale beside the program's folder.
std::vector<std::string> CatalogFolders();

// Installs the translations for the environment's language, the toolkit's
// own texts (wxstd, GTK's dialogs) in the same language; `extraFolders` are
// searched before CatalogFolders(). Answers the language chosen.
std::string SetUpTranslations(const std::vector<std::string>& extraFolders = {});

} // namespace fendrel::i18n
