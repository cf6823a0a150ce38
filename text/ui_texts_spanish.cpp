/*
 * Gives the Spanish wording of the user-facing texts as one constant UiTexts of wide string
 * literals, in the same field order as the Italian and Portuguese tables. The size helpers read
 * unit_mb and unit_gb from it and write Spanish sizes with a comma as decimal point, e.g. "12,3
 * GB". The words required and available label the second line that a full-disk error gets when
 * both sizes are known. The texts leave the program as UTF-8, so the accented letters and the
 * single-character ellipsis in the progress statuses stay as written in each literal.
 */
#include "text/ui_texts.h"

namespace zorva {

// extern gives this definition external linkage on its own; without it a namespace-scope const
// object is internal to this translation unit. The initializers follow the member order of
// UiTexts, which designated initialization requires, and a member left out of this list is given
// no Spanish text. Several labels carry an underscore before one letter, e.g. "_Elegir carpeta"
// against "Elegir _NSZ"; the underscore is stored as part of the string.
extern const UiTexts kSpanishTexts = {
    .hero = L"Los primeros del mundo.",
    .no_ads = L"Sin anuncios.",
    .slogan = L"Antes que cualquier otra fuente.",
    .download = L"Descarga juegos",
    .platforms = L"Para Nintendo Switch, PC y cualquier otra plataforma de videojuegos.",
    .open_site = L"Abrir ZORVA.EXAMPLE",
    .nsz_files = L"Archivos NSZ",
    .choose_nsz = L"Elegir _NSZ",
    .choose_nsz_files = L"Elegir archivos NSZ",
    .nsz_filter = L"Archivos NSZ (*.nsz)",
    .convert = L"_Convertir a NSP",
    .cancel = L"_Cancelar",
    .choose_another_file = L"Elegir otro archivo",
    .saved_alongside = L"Los NSP se guardarán junto a sus archivos originales.",
    .preparing = L"Preparando el archivo…",
    .cancelling = L"Cancelando…",
    .cancelled = L"Conversión cancelada.",
    .converting = L"Convirtiendo…",
    .done = L"Listo",
    .err_unexpected = L"Un error inesperado detuvo la conversión. Reinicia la aplicación e inténtalo de nuevo.",
    .err_read = L"No se pudo leer el archivo. Cópialo a una carpeta local e inténtalo de nuevo.",
    .err_save = L"No se pudo guardar el NSP. Revisa el disco e inténtalo de nuevo.",
    .err_damaged = L"El archivo NSZ está dañado o no se descargó por completo. Descárgalo de nuevo.",
    .err_unsupported =
        L"Esta variante de NSZ aún no es compatible. Actualiza el convertidor o descarga el archivo en "
        L"formato NSP.",
    .err_name_in_use =
        L"Este nombre ya está en uso. Vuelve a intentarlo para guardar con un nombre nuevo; el archivo "
        L"existente se conservará.",
    .err_internal =
        L"Un error interno del sistema interrumpió el proceso. Reinicia la aplicación e inténtalo de nuevo.",
    .err_verification =
        L"El archivo original no superó la verificación: sus datos están dañados. Descárgalo de nuevo.",
    .err_memory = L"No hay suficiente memoria. Cierra otras aplicaciones e inténtalo de nuevo.",
    .err_path =
        L"No se pudo acceder a esta ruta. Mueve el archivo original a una carpeta local con una ruta más "
        L"corta e inténtalo de nuevo.",
    .err_source_changed =
        L"El archivo original cambió durante la conversión. Espera a que termine la descarga o la copia y "
        L"vuelve a intentarlo.",
    .err_no_free_name =
        L"No se pudo elegir un nombre libre para el NSP. Cambia el nombre del archivo original e inténtalo "
        L"de nuevo.",
    .err_start = L"No se pudo iniciar la conversión. Cierra otras aplicaciones e inténtalo de nuevo.",
    .unit_mb = L"MB",
    .unit_gb = L"GB",
    .conversion_error = L"Error de conversión",
    .err_folder_not_writable = L"No se puede escribir en esta carpeta. Elige otra carpeta para el NSP.",
    .choose_folder_title = L"Elige una carpeta para el NSP",
    .choose_folder = L"_Elegir carpeta",
    .no_folder = L"No se seleccionó ninguna carpeta. La conversión se detuvo.",
    .saved_to = L"Guardado en",
    .err_disk_full = L"El disco está lleno. Libera espacio o elige otro disco.",
    .err_file_too_large =
        L"Esta unidad no puede almacenar un archivo tan grande. Elige una unidad formateada como NTFS o "
        L"exFAT.",
    .err_file_busy = L"Otra aplicación está usando el archivo. Cierra esa aplicación e inténtalo de nuevo.",
    .err_source_gone = L"El archivo original se movió o se eliminó. Vuelve a elegir el archivo.",
    .err_read_denied =
        L"No se puede leer este archivo. Elige un archivo al que tengas acceso o revisa sus permisos.",
    .err_drive_unavailable = L"La unidad no está disponible. Vuelve a conectarla e inténtalo de nuevo.",
    .err_browser = L"No se pudo abrir el navegador. Abre ZORVA.EXAMPLE manualmente en tu navegador.",
    .err_folder_chooser =
        L"No se pudo abrir el selector de carpetas. Reinicia la aplicación e inténtalo de nuevo.",
    .err_file_chooser =
        L"No se pudo abrir el selector de archivos. Reinicia la aplicación e inténtalo de nuevo.",
    .err_not_nsz = L"El archivo seleccionado no es un archivo NSZ. Elige un archivo en formato NSZ.",
    .finishing = L"Finalizando el guardado…",
    .open_folder = L"Abrir carpeta",
    .err_open_folder = L"No se pudo abrir la carpeta. Abre la ubicación guardada en tu gestor de archivos.",
    .required = L"Necesario",
    .available = L"Disponible",
    .err_recovery_records =
        L"No se pudieron crear los registros de recuperación. Revisa el espacio libre y el acceso a tu "
        L"carpeta de usuario.",
    .delete_sources = L"_Eliminar originales tras convertirlos correctamente (sin papelera)",
    .selected_files = L"Archivos seleccionados",
    .file = L"Archivo",
    .saved = L"Guardados",
    .failed = L"Errores",
    .not_processed = L"Sin procesar",
    .source_not_deleted =
        L"El NSP se guardó, pero no se pudo eliminar el archivo original. El original se conservó.",
    .source_deleted = L"Archivo original eliminado.",
    .results_title = L"Resultados de la conversión",
    .close = L"_Cerrar",
    .sources_kept = L"Originales conservados",
    .source_busy_kept =
        L"NSP creado. Otra aplicación está usando el archivo original, así que se conservó. Cierra esa "
        L"aplicación y elimina el original manualmente.",
    .nsp_created_source_kept = L"NSP creado, original no eliminado",
    .completed_with_warnings = L"Conversión completada con advertencias",
    // The window's accessibility and the source that already has the NSP's name.
    .err_output_is_input = L"El archivo original ya termina en .nsp, así que su NSP lo reemplazaría. Elige un archivo NSZ.",
    .progress_name = L"Progreso de la conversión",
    .status_name = L"Estado",
    .files_not_added = L"Hay una conversión en curso. Vuelve a abrir estos archivos cuando termine.",
};

}  // namespace zorva
