/* Starts a Windows program with some environment variables set, under wine:
 *
 *   wine64 launch.exe NAME=VALUE ... -- program.exe arguments ...
 *
 * Wine fills the profile variables (AppData, USERPROFILE, LocalAppData, ProgramFiles) of the
 * first Windows process from its prefix, whatever the Unix environment says; a child started
 * from a Windows process gets the environment it is given. The child shares this program's
 * standard handles, its exit status becomes this program's, and it is ended with it: the two are
 * one job that is killed when this program's handle to it closes, also when it is killed. */
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

static void append(wchar_t *out, size_t cap, const wchar_t *arg) {
  /* Test arguments hold no quotation marks: quoting when there is a space is enough. */
  int quote = wcschr(arg, L' ') != NULL || *arg == 0;
  if (*out) wcsncat(out, L" ", cap - wcslen(out) - 1);
  if (quote) wcsncat(out, L"\"", cap - wcslen(out) - 1);
  wcsncat(out, arg, cap - wcslen(out) - 1);
  if (quote) wcsncat(out, L"\"", cap - wcslen(out) - 1);
}

int wmain(int argc, wchar_t **argv) {
  static wchar_t cmd[32768];
  int i = 1;
  for (; i < argc && wcscmp(argv[i], L"--") != 0; i++) {
    wchar_t *eq = wcschr(argv[i], L'=');
    if (!eq) continue;
    *eq = 0;
    SetEnvironmentVariableW(argv[i], eq + 1);
  }
  for (i++; i < argc; i++) append(cmd, sizeof cmd / sizeof cmd[0], argv[i]);

  HANDLE job = CreateJobObjectW(NULL, NULL);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {0};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  STARTUPINFOW si = {0};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE std[3] = {si.hStdInput, si.hStdOutput, si.hStdError};
  for (int k = 0; k < 3; k++)
    if (std[k] && std[k] != INVALID_HANDLE_VALUE) SetHandleInformation(std[k], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, cmd, NULL, NULL, TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, NULL, NULL, &si, &pi)) {
    fwprintf(stderr, L"launch: cannot start %ls: error %lu\n", cmd, GetLastError());
    return 127;
  }
  AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}
