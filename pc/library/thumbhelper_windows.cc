// The thumbnail helper on Windows: the Shell's own thumbnails (those Explorer shows) through a
// PowerShell process that compiles a small class once and then answers one line per request.
#include <cstdlib>

#include "common/fsutil.h"
#include "common/platform/win32.h"
#include "pc/library/library.h"

namespace {

// The script prints READY once the class has compiled. After that, each input line is
// "src|dst|px", with both paths Base64-encoded UTF-8 so "|" and non-ASCII characters survive the
// split. Each request gets one answer line, OK or "ERR " plus text, with line breaks in exception
// messages replaced so an answer stays one line. End of input ends the loop. A failed GetImage
// gives "ERR " followed by its result code, and the JPEG is saved at quality 85.
constexpr const char* kScript = R"PS($ErrorActionPreference = 'Stop'
Add-Type -ReferencedAssemblies System.Drawing -TypeDefinition @'
using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.Runtime.InteropServices;
public static class PLThumb {
  [ComImport, Guid("bcc18b79-ba16-442f-80c4-8a59c30c463b"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
  interface IShellItemImageFactory { [PreserveSig] int GetImage(SIZE size, int flags, out IntPtr phbm); }
  [StructLayout(LayoutKind.Sequential)] struct SIZE { public int cx; public int cy; }
  [DllImport("shell32.dll", CharSet = CharSet.Unicode, PreserveSig = false)]
  static extern void SHCreateItemFromParsingName(string path, IntPtr pbc, [MarshalAs(UnmanagedType.LPStruct)] Guid riid,
    [MarshalAs(UnmanagedType.Interface)] out IShellItemImageFactory factory);
  [DllImport("gdi32.dll")] static extern bool DeleteObject(IntPtr h);
  public static string Make(string src, string dst, int px) {
    try {
      IShellItemImageFactory f;
      SHCreateItemFromParsingName(src, IntPtr.Zero, new Guid("bcc18b79-ba16-442f-80c4-8a59c30c463b"), out f);
      IntPtr hbm;
      SIZE s; s.cx = px; s.cy = px;
      int hr = f.GetImage(s, 0x8, out hbm);
      Marshal.ReleaseComObject(f);
      if (hr != 0 || hbm == IntPtr.Zero) return "ERR " + hr;
      try {
        using (Bitmap b = Image.FromHbitmap(hbm)) {
          ImageCodecInfo jpg = null;
          foreach (ImageCodecInfo c in ImageCodecInfo.GetImageEncoders()) if (c.MimeType == "image/jpeg") jpg = c;
          EncoderParameters p = new EncoderParameters(1);
          p.Param[0] = new EncoderParameter(System.Drawing.Imaging.Encoder.Quality, 85L);
          b.Save(dst, jpg, p);
        }
      } finally { DeleteObject(hbm); }
      return "OK";
    } catch (Exception e) { return "ERR " + e.Message.Replace("\r", " ").Replace("\n", " "); }
  }
}
'@
[Console]::Out.WriteLine('READY'); [Console]::Out.Flush()
while ($true) {
  $line = [Console]::In.ReadLine()
  if ($line -eq $null) { break }
  $p = $line.Split('|')
  $src = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($p[0]))
  $dst = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($p[1]))
  [Console]::Out.WriteLine([PLThumb]::Make($src, $dst, [int]$p[2])); [Console]::Out.Flush()
}
)PS";

}  // namespace

// "-Command -" makes PowerShell read the script from standard input, where startHelperProcess
// writes it before waiting for READY. -STA runs it in a single-threaded COM apartment, and
// -NoProfile skips the user's profile.
Result<std::unique_ptr<platform::Child>> startThumbHelper() {
  std::string ps = toUtf8(win::powershellExe());
  platform::Child::Options o;
  o.argv = {ps, "-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", "-"};
  return startHelperProcess(o, kScript);
}
