// BCP 47 target languages through ICU: well-formed, with a language, script and region
// that ICU knows, and never the undetermined tag.
#include <unicode/uchar.h>
#include <unicode/uloc.h>
#include <unicode/uregion.h>
#include <unicode/uscript.h>

#include <cstring>
#include <set>
#include <string>

#include "application/video_creation_request.h"

namespace application {
namespace {

const std::set<std::string>& KnownLanguages() {
  static const std::set<std::string> languages = [] {
    std::set<std::string> s;
    for (const char* const* p = uloc_getISOLanguages(); *p; ++p) s.insert(*p);
    return s;
  }();
  return languages;
}

}  // namespace

bool IsKnownLanguageTag(std::string_view tag) {
  if (tag.empty() || tag.size() >= 64) return false;
  std::string text(tag);
  if (text.find('_') != std::string::npos) return false;  // ICU would take a locale id
  char locale[ULOC_FULLNAME_CAPACITY] = {};
  int32_t parsed = 0;
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(text.c_str(), locale, sizeof(locale), &parsed, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING ||
      parsed != static_cast<int32_t>(text.size())) {
    return false;
  }
  char language[ULOC_LANG_CAPACITY] = {}, script[ULOC_SCRIPT_CAPACITY] = {},
       region[ULOC_COUNTRY_CAPACITY] = {};
  status = U_ZERO_ERROR;
  uloc_getLanguage(locale, language, sizeof(language), &status);
  uloc_getScript(locale, script, sizeof(script), &status);
  uloc_getCountry(locale, region, sizeof(region), &status);
  if (U_FAILURE(status)) return false;
  // "und" and tags without a language subtag (private use, grandfathered) come back empty.
  if (language[0] == '\0' || !KnownLanguages().count(language)) return false;
  if (script[0] != '\0' && u_getPropertyValueEnum(UCHAR_SCRIPT, script) == UCHAR_INVALID_CODE) return false;
  if (region[0] != '\0') {
    status = U_ZERO_ERROR;
    uregion_getRegionFromCode(region, &status);
    if (U_FAILURE(status)) return false;
  }
  return true;
}

}  // namespace application
