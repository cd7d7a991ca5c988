// The desktop facilities the page may use besides the file and store
// commands: the opener (URLs in the system browser, items in the file
// manager, folders in a named application), native dialogs, the clipboard's text, the app version and the
// window's focus and drag. Each command calls the platform's service
// (platform/platform.h) and fails with a plain text where a service is
// missing (a headless `--invoke` has no window).
#pragma once

namespace tavrine::shell {

class CommandRegistry;

// Registers shell.openUrl, shell.revealItem, shell.openFolderWith,
// shell.dialogMessage, shell.dialogAsk, shell.dialogConfirm,
// shell.dialogOpen, shell.dialogSave, shell.clipboardReadText,
// shell.clipboardWriteText, shell.appVersion, shell.setFocus and
// shell.startDragging.
void register_facility_commands(CommandRegistry& registry);

}  // namespace tavrine::shell
