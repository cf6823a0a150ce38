/*
 * Gives the Italian wording of the user-facing texts as one constant UiTexts built from wide
 * string literals, listed in the same field order as the Portuguese and Spanish tables. Other code
 * reads its fields for labels, progress statuses, dialog titles and error messages. The size
 * helpers take unit_mb and unit_gb from it and write Italian sizes with a comma as decimal point,
 * e.g. "1,5 MB". The words required and available label the second line that a full-disk error
 * gets when both sizes are known. The ellipsis in the progress statuses is the single character
 * U+2026, not three dots.
 */
#include "text/ui_texts.h"

namespace zorva {

// The extern keeps this const definition's linkage external even where the header's declaration is
// not in view; a namespace-scope const object would otherwise be internal to this translation unit
// and unreachable from others. Designated initializers must name the members in the order UiTexts
// declares them, or the file does not compile, so a field added to UiTexts goes in the same
// position here. A member left out of this list is given no Italian text. The underscore inside
// labels such as convert, cancel, choose_folder and close is stored as part of the string.
extern const UiTexts kItalianTexts = {
    .hero = L"I primi al mondo.",
    .no_ads = L"Senza pubblicità.",
    .slogan = L"Prima di qualsiasi altra fonte.",
    .download = L"Scarica giochi",
    .platforms = L"Per Nintendo Switch, PC e qualsiasi altra piattaforma di gioco.",
    .open_site = L"Apri ZORVA.EXAMPLE",
    .nsz_files = L"File NSZ",
    .choose_nsz = L"Scegli _NSZ",
    .choose_nsz_files = L"Scegli file NSZ",
    .nsz_filter = L"File NSZ (*.nsz)",
    .convert = L"_Converti in NSP",
    .cancel = L"_Annulla",
    .choose_another_file = L"Scegli un altro file",
    .saved_alongside = L"I file NSP verranno salvati accanto ai file originali.",
    .preparing = L"Preparazione del file…",
    .cancelling = L"Annullamento…",
    .cancelled = L"Conversione annullata.",
    .converting = L"Conversione in corso…",
    .done = L"Fatto",
    .err_unexpected = L"Un errore imprevisto ha interrotto la conversione. Riavvia l'app e riprova.",
    .err_read = L"Impossibile leggere il file. Copialo in una cartella locale e riprova.",
    .err_save = L"Impossibile salvare il file NSP. Controlla il disco e riprova.",
    .err_damaged = L"Il file NSZ è danneggiato o non è stato scaricato completamente. Scaricalo di nuovo.",
    .err_unsupported =
        L"Questa variante di NSZ non è ancora supportata. Aggiorna il convertitore o scarica il file in "
        L"formato NSP.",
    .err_name_in_use =
        L"Questo nome è già in uso. Riprova per salvare con un nuovo nome; il file esistente verrà conservato.",
    .err_internal = L"Un errore interno del sistema ha interrotto l'elaborazione. Riavvia l'app e riprova.",
    .err_verification =
        L"Il file originale non ha superato la verifica: i suoi dati sono danneggiati. Scaricalo di nuovo.",
    .err_memory = L"Memoria insufficiente. Chiudi le altre applicazioni e riprova.",
    .err_path =
        L"Impossibile accedere a questo percorso. Sposta il file originale in una cartella locale con un "
        L"percorso più breve e riprova.",
    .err_source_changed =
        L"Il file originale è cambiato durante la conversione. Attendi il termine del download o della "
        L"copia, poi riprova.",
    .err_no_free_name =
        L"Impossibile scegliere un nome libero per il file NSP. Rinomina il file originale e riprova.",
    .err_start = L"Impossibile avviare la conversione. Chiudi le altre app e riprova.",
    .unit_mb = L"MB",
    .unit_gb = L"GB",
    .conversion_error = L"Errore di conversione",
    .err_folder_not_writable = L"Impossibile scrivere in questa cartella. Scegli un'altra cartella per il file NSP.",
    .choose_folder_title = L"Scegli una cartella per il file NSP",
    .choose_folder = L"Scegli _cartella",
    .no_folder = L"Nessuna cartella selezionata. La conversione è stata interrotta.",
    .saved_to = L"Salvato in",
    .err_disk_full = L"Il disco è pieno. Libera spazio o scegli un altro disco.",
    .err_file_too_large =
        L"Questa unità non può contenere un file così grande. Scegli un'unità formattata in NTFS o exFAT.",
    .err_file_busy = L"Un'altra app sta usando il file. Chiudi quell'app e riprova.",
    .err_source_gone = L"Il file originale è stato spostato o eliminato. Scegli di nuovo il file.",
    .err_read_denied =
        L"Impossibile leggere questo file. Scegli un file a cui hai accesso o controlla i suoi permessi.",
    .err_drive_unavailable = L"L'unità non è disponibile. Ricollegala e riprova.",
    .err_browser = L"Impossibile aprire il browser. Apri ZORVA.EXAMPLE manualmente nel browser.",
    .err_folder_chooser = L"Impossibile aprire il selettore di cartelle. Riavvia l'app e riprova.",
    .err_file_chooser = L"Impossibile aprire il selettore di file. Riavvia l'app e riprova.",
    .err_not_nsz = L"Il file selezionato non è un file NSZ. Scegli un file in formato NSZ.",
    .finishing = L"Completamento del salvataggio…",
    .open_folder = L"Apri cartella",
    .err_open_folder = L"Impossibile aprire la cartella. Apri il percorso di salvataggio nel gestore di file.",
    .required = L"Necessario",
    .available = L"Disponibile",
    .err_recovery_records =
        L"Impossibile creare i record di ripristino. Controlla lo spazio libero e l'accesso alla tua "
        L"cartella utente.",
    .delete_sources = L"_Elimina gli originali dopo la conversione riuscita (senza Cestino)",
    .selected_files = L"File selezionati",
    .file = L"File",
    .saved = L"Salvati",
    .failed = L"Errori",
    .not_processed = L"Non elaborati",
    .source_not_deleted =
        L"Il file NSP è stato salvato, ma non è stato possibile eliminare l'originale. L'originale è stato "
        L"conservato.",
    .source_deleted = L"File originale eliminato.",
    .results_title = L"Risultati della conversione",
    .close = L"_Chiudi",
    .sources_kept = L"Originali conservati",
    .source_busy_kept =
        L"NSP creato. Un'altra app sta usando l'originale, quindi è stato conservato. Chiudi quell'app ed "
        L"elimina l'originale manualmente.",
    .nsp_created_source_kept = L"NSP creato, originale non eliminato",
    .completed_with_warnings = L"Conversione completata con avvisi",
    // The window's accessibility and the source that already has the NSP's name.
    .err_output_is_input = L"Il file originale termina già con .nsp, quindi il suo NSP lo sostituirebbe. Scegli un file NSZ.",
    .progress_name = L"Avanzamento della conversione",
    .status_name = L"Stato",
    .files_not_added = L"È in corso una conversione. Apri di nuovo questi file quando sarà terminata.",
};

}  // namespace zorva
