// The compiled-in text tables, one per language; reached through TextsFor.
#pragma once

#include "text/localization.h"

namespace zorva {

extern const UiTexts kEnglishTexts;
extern const UiTexts kRussianTexts;
extern const UiTexts kSpanishTexts;
extern const UiTexts kPortugueseTexts;
extern const UiTexts kArabicTexts;
extern const UiTexts kItalianTexts;

}  // namespace zorva
