#include "registrar/Registrar.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>

namespace rv {
namespace {

bool IsOption(const std::string& arg, char letter) {
  return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') &&
         (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

// Here a library's absolute path begins with "/" as the options do: an argument with a second
// "/" is a path ("/opt/ringvane/vanecom.so"), never an option.
bool IsAbsolutePath(const std::string& arg) {
  return arg.size() > 1 && arg[0] == '/' && arg.find('/', 1) != std::string::npos;
}

}  // namespace

TRegistrarCommand ParseRegistrarCommand(const std::vector<std::string>& args) {
  TRegistrarCommand cmd;
  for (const std::string& arg : args) {
    if (IsOption(arg, 'u')) {
      cmd.Unregister = true;
    } else if (IsOption(arg, 's')) {
      cmd.Silent = true;
    } else if (!arg.empty() && (arg[0] == '-' || (arg[0] == '/' && !IsAbsolutePath(arg)))) {
      cmd.HasBadOption = true;
      cmd.BadOption = arg;
      break;
    } else {
      cmd.LibraryName = arg;
    }
  }
  return cmd;
}

std::string RegistrarUsageText(const std::string& message) {
  return message + "\r\n\r\n" + "usage: axenroll [/u] [/s] dllname" + "\r\n" + "/u - " + "\t" +
         "登録を解除します。" + "\r\n" + "/s - " + "\t" + "ダイアログを表示しません。" + "\r\n";
}

std::string CallRegistrationExport(const std::string& libraryName, bool unregister) {
  const char* exportName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  // A bare name is looked for in the current directory first, as the original platform's
  // loader does; dlopen alone would only search the library path. The libraries it depends on
  // are found through its own run path.
  std::string path = libraryName;
  if (libraryName.find('/') == std::string::npos && access(libraryName.c_str(), F_OK) == 0)
    path = "./" + libraryName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle)
    return libraryName + " をロードできません。";
  std::string failure;
  auto fn = reinterpret_cast<int32_t (*)()>(dlsym(handle, exportName));
  // dlsym on a handle also finds what the libraries it depends on export: only a function that
  // lies in the named library itself counts.
  link_map* map = nullptr;
  Dl_info info{};
  if (fn && (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map ||
             !dladdr(reinterpret_cast<void*>(fn), &info) ||
             reinterpret_cast<uintptr_t>(info.dli_fbase) != map->l_addr))
    fn = nullptr;
  if (!fn) {
    failure = libraryName + " に " + exportName + " 関数が見つかりません。";
  } else if (fn() < 0) {
    failure = libraryName + " の " + exportName + " 関数呼び出しでエラーが返されました。";
  }
  dlclose(handle);
  return failure;
}

TRegistrarOutcome RunRegistrar(const std::vector<std::string>& args) {
  const TRegistrarCommand cmd = ParseRegistrarCommand(args);
  TRegistrarOutcome out;
  if (cmd.HasBadOption) {
    out.Status = rsBadCommandLine;
    out.ShowBox = !cmd.Silent;
    out.Information = false;
    out.Text = RegistrarUsageText("使用できないオプションです: " + cmd.BadOption);
    return out;
  }
  if (cmd.LibraryName.empty()) {
    // Shown even when silenced: nothing was done, and the caller must learn why.
    out.Status = rsBadCommandLine;
    out.ShowBox = true;
    out.Information = false;
    out.Text = RegistrarUsageText("DLL ファイル名を指定して下さい。");
    return out;
  }
  std::string failure = CallRegistrationExport(cmd.LibraryName, cmd.Unregister);
  out.ShowBox = !cmd.Silent;
  if (failure.empty()) {
    out.Text = cmd.LibraryName + (cmd.Unregister ? " の登録を解除しました。" : " を登録しました。");
  } else {
    out.Status = rsFailure;
    out.Information = false;
    out.Text = failure;
  }
  return out;
}

}  // namespace rv
