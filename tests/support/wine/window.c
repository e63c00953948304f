/* Stands in for Explorer opening a folder: copied as explorer.exe, it shows a window of
 * Explorer's class, titled by the folder's last element (or by the text of <folder>\explorer.title
 * beside it), minimized and without taking the foreground. After 6 seconds it writes what
 * happened to that window to <folder>\explorer.window as JSON and ends. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

static BOOL wentTopmost;

static LRESULT CALLBACK windowProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_WINDOWPOSCHANGED && (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST)) wentTopmost = TRUE;
  return DefWindowProcW(w, m, wp, lp);
}

int wmain(void) {
  wchar_t base[MAX_PATH * 4], path[MAX_PATH * 4], title[512];
  GetModuleFileNameW(NULL, base, MAX_PATH * 4);
  wchar_t *dot = wcsrchr(base, L'.');
  if (dot) *dot = 0;

  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  const wchar_t *folder = argc > 1 ? argv[1] : L"";
  const wchar_t *last = wcsrchr(folder, L'\\');
  wcsncpy(title, last ? last + 1 : folder, 511);
  title[511] = 0;
  swprintf(path, MAX_PATH * 4, L"%ls.title", base);
  FILE *t = _wfopen(path, L"rb");
  if (t) {
    char buf[1024] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, t);
    fclose(t);
    buf[n] = 0;
    MultiByteToWideChar(CP_UTF8, 0, buf, -1, title, 512);
  }

  WNDCLASSW c = {0};
  c.lpfnWndProc = windowProc;
  c.hInstance = GetModuleHandleW(NULL);
  c.lpszClassName = L"CabinetWClass";
  RegisterClassW(&c);
  HWND w = CreateWindowExW(0, L"CabinetWClass", title, WS_OVERLAPPEDWINDOW, 100, 100, 400, 300, NULL, NULL,
                           c.hInstance, NULL);
  ShowWindow(w, SW_SHOWMINNOACTIVE);
  DWORD end = GetTickCount() + 6000;
  while (GetTickCount() < end) {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    Sleep(20);
  }

  swprintf(path, MAX_PATH * 4, L"%ls.window", base);
  FILE *f = _wfopen(path, L"wb");
  if (!f) return 1;
  fprintf(f, "{\"restored\":%s,\"foreground\":%s,\"wentTopmost\":%s,\"topmost\":%s}\n",
          IsIconic(w) ? "false" : "true", GetForegroundWindow() == w ? "true" : "false",
          wentTopmost ? "true" : "false", (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST) ? "true" : "false");
  fclose(f);
  return 0;
}
