// The parts of the desktop seam that are plain text, shared by every platform.
#include "common/platform/desktop.h"

namespace platform {

std::string cleanPrompt(const std::string& prompt) {
  std::string out;
  for (size_t i = 0; i < prompt.size(); ++i) {
    char c = prompt[i];
    if (c == '\'' || c == '"') continue;
    // PowerShell also ends quoted text at the typographic quotation marks U+2018 to U+201E.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < prompt.size() &&
        static_cast<unsigned char>(prompt[i + 1]) == 0x80) {
      unsigned char third = static_cast<unsigned char>(prompt[i + 2]);
      if (third >= 0x98 && third <= 0x9E) {
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string folderDialogScript(const std::string& prompt) {
  // The owner form is never shown: it only keeps the dialog on top and out of the task bar.
  // The chosen path goes out as raw UTF-8 bytes on the standard output stream: started without
  // a console, PowerShell would otherwise encode it in the ANSI code page and lose any letter
  // outside it.
  return "Add-Type -AssemblyName System.Windows.Forms; "
         "$owner = New-Object System.Windows.Forms.Form; "
         "$owner.TopMost = $true; $owner.ShowInTaskbar = $false; "
         "$dialog = New-Object System.Windows.Forms.FolderBrowserDialog; "
         "$dialog.Description = '" +
         cleanPrompt(prompt) +
         "'; "
         "$dialog.ShowNewFolderButton = $true; "
         "if ($dialog.ShowDialog($owner) -eq [System.Windows.Forms.DialogResult]::OK) { "
         "$bytes = [System.Text.Encoding]::UTF8.GetBytes($dialog.SelectedPath); "
         "$out = [Console]::OpenStandardOutput(); $out.Write($bytes, 0, $bytes.Length); $out.Flush() }; "
         "$owner.Dispose()";
}

}  // namespace platform
