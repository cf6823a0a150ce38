/*
 * Holds the terminal converter's extra texts in six compile-time tables and builds its verify and
 * folder lines. TerminalTextsFor picks a table by language. TerminalVerifyLine supplies its own
 * wording for success and cancellation and hands every failure to TerminalLine, so verify and
 * convert failures read alike. kTerminalTextFields lists member pointers so that other code can
 * walk each table's entries.
 */
#include "text/terminal_texts.h"

#include "text/display_text.h"
#include "text/text_format.h"

namespace zorva {
namespace {

// Designated initializers name each field, and any field left out would be null, so each table
// sets all four.
constexpr TerminalTexts kEnglish = {
    .verified = L"Verified: the file is sound and converts to a correct NSP.",
    .verify_cancelled = L"Verification cancelled.",
    .folder_without_nsz = L"This folder holds no NSZ file.",
    .folder_unreadable = L"Cannot read this folder. Check that it exists and that you may open it.",
};

constexpr TerminalTexts kRussian = {
    .verified = L"Проверено: файл исправен и конвертируется в правильный NSP.",
    .verify_cancelled = L"Проверка отменена.",
    .folder_without_nsz = L"В этой папке нет NSZ-файлов.",
    .folder_unreadable = L"Не удалось прочитать папку. Проверьте, что она существует и доступна вам.",
};

constexpr TerminalTexts kSpanish = {
    .verified = L"Verificado: el archivo está en buen estado y se convierte en un NSP correcto.",
    .verify_cancelled = L"Verificación cancelada.",
    .folder_without_nsz = L"Esta carpeta no contiene ningún archivo NSZ.",
    .folder_unreadable = L"No se puede leer esta carpeta. Comprueba que existe y que tienes acceso a ella.",
};

constexpr TerminalTexts kPortuguese = {
    .verified = L"Verificado: o arquivo está íntegro e é convertido em um NSP correto.",
    .verify_cancelled = L"Verificação cancelada.",
    .folder_without_nsz = L"Esta pasta não contém nenhum arquivo NSZ.",
    .folder_unreadable = L"Não foi possível ler esta pasta. Verifique se ela existe e se você tem acesso a ela.",
};

constexpr TerminalTexts kArabic = {
    .verified = L"تم التحقق: الملف سليم ويتحول إلى ملف NSP صحيح.",
    .verify_cancelled = L"تم إلغاء التحقق.",
    .folder_without_nsz = L"لا يحتوي هذا المجلد على أي ملف NSZ.",
    .folder_unreadable = L"تعذرت قراءة هذا المجلد. تحقق من وجوده ومن أن لديك صلاحية فتحه.",
};

constexpr TerminalTexts kItalian = {
    .verified = L"Verificato: il file è integro e si converte in un NSP corretto.",
    .verify_cancelled = L"Verifica annullata.",
    .folder_without_nsz = L"Questa cartella non contiene file NSZ.",
    .folder_unreadable = L"Impossibile leggere questa cartella. Verifica che esista e di potervi accedere.",
};

}  // namespace

// Lists each TerminalTexts member once; the size 4 matches the struct.
const std::array<const wchar_t* TerminalTexts::*, 4> kTerminalTextFields = {
    &TerminalTexts::verified, &TerminalTexts::verify_cancelled, &TerminalTexts::folder_without_nsz,
    &TerminalTexts::folder_unreadable};

const TerminalTexts& TerminalTextsFor(Language language) noexcept {
  switch (language) {
    case Language::Russian: return kRussian;
    case Language::Spanish: return kSpanish;
    case Language::Portuguese: return kPortuguese;
    case Language::Arabic: return kArabic;
    case Language::Italian: return kItalian;
    // Values outside the enum match no case and also reach the English return below.
    case Language::English: break;
  }
  return kEnglish;
}

std::wstring TerminalVerifyLine(const std::string& source, const ConversionOutcome& outcome, Language language,
                                bool technical_details) {
  const TerminalTexts& texts = TerminalTextsFor(language);
  // Checked before Published() because a cancelled outcome is not published; verification reports
  // it with its own cancel text rather than the conversion's reason.
  if (outcome.status == OutcomeStatus::Cancelled) {
    return IsolateForRtl(source, IsRightToLeft(language)) + L": " + texts.verify_cancelled;
  }
  // A published outcome means every check passed, so the saved path is left out and only the
  // verified text follows the source.
  if (outcome.Published()) return IsolateForRtl(source, IsRightToLeft(language)) + L": " + texts.verified;
  return TerminalLine(source, outcome, language, technical_details);
}

std::wstring TerminalFolderLine(const std::string& folder, const wchar_t* text, const std::string& technical,
                                Language language, bool technical_details) {
  std::wstring line = IsolateForRtl(folder, IsRightToLeft(language)) + L": " + text;
  // The technical text appears in brackets, escaped as DisplayText, only when details are asked
  // for and the text is not empty.
  if (technical_details && !technical.empty()) line += L" [" + DisplayTextWide(technical) + L"]";
  return line;
}

}  // namespace zorva
