/* A stand-in for a Windows program (msedge.exe, explorer.exe, powershell.exe, ...): copied under
 * that name into a folder, it appends one JSON line per call to <folder>\<name>.calls with its
 * arguments and the variable AMBREL_EXE, then prints <folder>\<name>.out if that file exists. */
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

static void putJsonString(FILE *f, const wchar_t *w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, NULL, 0, NULL, NULL);
  char *s = malloc(n > 0 ? n : 1);
  if (n <= 0 || !WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, NULL, NULL)) s[0] = 0;
  fputc('"', f);
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) {
    if (*p == '"' || *p == '\\') fprintf(f, "\\%c", *p);
    else if (*p < 0x20) fprintf(f, "\\u%04x", *p);
    else fputc(*p, f);
  }
  fputc('"', f);
  free(s);
}

int wmain(void) {
  wchar_t self[MAX_PATH * 4], base[MAX_PATH * 4];
  GetModuleFileNameW(NULL, self, MAX_PATH * 4);
  wcscpy(base, self);
  wchar_t *dot = wcsrchr(base, L'.');
  if (dot) *dot = 0;

  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t path[MAX_PATH * 4];
  swprintf(path, MAX_PATH * 4, L"%ls.calls", base);
  FILE *f = _wfopen(path, L"ab");
  if (f) {
    fputs("{\"argv\":[", f);
    for (int i = 1; i < argc; i++) {
      if (i > 1) fputc(',', f);
      putJsonString(f, argv[i]);
    }
    fputs("],\"ambrelExe\":", f);
    wchar_t exe[MAX_PATH * 4] = L"";
    if (GetEnvironmentVariableW(L"AMBREL_EXE", exe, MAX_PATH * 4)) putJsonString(f, exe);
    else fputs("null", f);
    fputs("}\n", f);
    fclose(f);
  }

  swprintf(path, MAX_PATH * 4, L"%ls.out", base);
  FILE *out = _wfopen(path, L"rb");
  if (out) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) fwrite(buf, 1, n, stdout);
    fclose(out);
  }
  return 0;
}
