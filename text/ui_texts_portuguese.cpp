#include "text/ui_texts.h"

namespace zorva {

// Brazilian Portuguese; also chosen for every other Portuguese locale.
extern const UiTexts kPortugueseTexts = {
    .hero = L"Os primeiros do mundo.",
    .no_ads = L"Sem anúncios.",
    .slogan = L"Antes de qualquer outra fonte.",
    .download = L"Baixe jogos",
    .platforms = L"Para Nintendo Switch, PC e qualquer outra plataforma de jogos.",
    .open_site = L"Abrir ZORVA.EXAMPLE",
    .nsz_files = L"Arquivos NSZ",
    .choose_nsz = L"Escolher _NSZ",
    .choose_nsz_files = L"Escolher arquivos NSZ",
    .nsz_filter = L"Arquivos NSZ (*.nsz)",
    .convert = L"_Converter para NSP",
    .cancel = L"_Cancelar",
    .choose_another_file = L"Escolher outro arquivo",
    .saved_alongside = L"Os NSP serão salvos na mesma pasta dos arquivos originais.",
    .preparing = L"Preparando o arquivo…",
    .cancelling = L"Cancelando…",
    .cancelled = L"Conversão cancelada.",
    .converting = L"Convertendo…",
    .done = L"Pronto",
    .err_unexpected = L"Um erro inesperado interrompeu a conversão. Reinicie o aplicativo e tente novamente.",
    .err_read = L"Não foi possível ler o arquivo. Copie-o para uma pasta local e tente novamente.",
    .err_save = L"Não foi possível salvar o NSP. Verifique o disco e tente novamente.",
    .err_damaged = L"O arquivo NSZ está danificado ou não foi baixado por completo. Baixe-o novamente.",
    .err_unsupported =
        L"Esta variante de NSZ ainda não é compatível. Atualize o conversor ou baixe o arquivo no formato NSP.",
    .err_name_in_use =
        L"Este nome já está em uso. Tente novamente para salvar com um novo nome; o arquivo existente será "
        L"mantido.",
    .err_internal =
        L"Um erro interno do sistema interrompeu o processamento. Reinicie o aplicativo e tente novamente.",
    .err_verification =
        L"O arquivo original não passou na verificação: seus dados estão danificados. Baixe-o novamente.",
    .err_memory = L"Memória insuficiente. Feche outros aplicativos e tente novamente.",
    .err_path =
        L"Não foi possível acessar este caminho. Mova o arquivo original para uma pasta local com um caminho "
        L"mais curto e tente novamente.",
    .err_source_changed =
        L"O arquivo original foi alterado durante a conversão. Aguarde o download ou a cópia terminar e "
        L"tente novamente.",
    .err_no_free_name =
        L"Não foi possível escolher um nome livre para o NSP. Renomeie o arquivo original e tente novamente.",
    .err_start = L"Não foi possível iniciar a conversão. Feche outros aplicativos e tente novamente.",
    .unit_mb = L"MB",
    .unit_gb = L"GB",
    .conversion_error = L"Erro de conversão",
    .err_folder_not_writable = L"Não é possível gravar nesta pasta. Escolha outra pasta para o NSP.",
    .choose_folder_title = L"Escolha uma pasta para o NSP",
    .choose_folder = L"Escolher _pasta",
    .no_folder = L"Nenhuma pasta selecionada. A conversão foi interrompida.",
    .saved_to = L"Salvo em",
    .err_disk_full = L"O disco está cheio. Libere espaço ou escolha outro disco.",
    .err_file_too_large =
        L"Esta unidade não pode armazenar um arquivo tão grande. Escolha uma unidade formatada como NTFS ou "
        L"exFAT.",
    .err_file_busy = L"Outro aplicativo está usando o arquivo. Feche esse aplicativo e tente novamente.",
    .err_source_gone = L"O arquivo original foi movido ou excluído. Escolha o arquivo novamente.",
    .err_read_denied =
        L"Não é possível ler este arquivo. Escolha um arquivo que você possa acessar ou verifique as "
        L"permissões dele.",
    .err_drive_unavailable = L"A unidade não está disponível. Conecte-a novamente e tente de novo.",
    .err_browser = L"Não foi possível abrir o navegador. Abra ZORVA.EXAMPLE manualmente no seu navegador.",
    .err_folder_chooser =
        L"Não foi possível abrir o seletor de pastas. Reinicie o aplicativo e tente novamente.",
    .err_file_chooser =
        L"Não foi possível abrir o seletor de arquivos. Reinicie o aplicativo e tente novamente.",
    .err_not_nsz = L"O arquivo selecionado não é um arquivo NSZ. Escolha um arquivo no formato NSZ.",
    .finishing = L"Finalizando o salvamento…",
    .open_folder = L"Abrir pasta",
    .err_open_folder = L"Não foi possível abrir a pasta. Abra o local salvo no seu gerenciador de arquivos.",
    .required = L"Necessário",
    .available = L"Disponível",
    .err_recovery_records =
        L"Não foi possível criar os registros de recuperação. Verifique o espaço livre e o acesso à sua "
        L"pasta de usuário.",
    .delete_sources = L"E_xcluir originais após converter com sucesso (sem Lixeira)",
    .selected_files = L"Arquivos selecionados",
    .file = L"Arquivo",
    .saved = L"Salvos",
    .failed = L"Erros",
    .not_processed = L"Não processados",
    .source_not_deleted =
        L"O NSP foi salvo, mas não foi possível excluir o original. O original foi mantido.",
    .source_deleted = L"Arquivo original excluído.",
    .results_title = L"Resultados da conversão",
    .close = L"_Fechar",
    .sources_kept = L"Originais mantidos",
    .source_busy_kept =
        L"NSP criado. Outro aplicativo está usando o original, por isso ele foi mantido. Feche esse "
        L"aplicativo e exclua o original manualmente.",
    .nsp_created_source_kept = L"NSP criado, original não excluído",
    .completed_with_warnings = L"Conversão concluída com avisos",
    // The window's accessibility and the source that already has the NSP's name.
    .err_output_is_input = L"O arquivo original já termina em .nsp, então o NSP o substituiria. Escolha um arquivo NSZ.",
    .progress_name = L"Progresso da conversão",
    .status_name = L"Situação",
    .files_not_added = L"Há uma conversão em andamento. Abra estes arquivos novamente quando ela terminar.",
};

}  // namespace zorva
