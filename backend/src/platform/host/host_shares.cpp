#include "platform/host/host_shares.h"

#include <dirent.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/gvfs_names.h"
#include "platform/host/host_mounts.h"
#include "util/win_error.h"

namespace hv::platform {
namespace {

// The Windows code for the system error whose text ends a GVfs message.
std::optional<uint32_t> code_for_errno_text(std::string_view message) {
  static const std::pair<int, uint32_t> kCauses[] = {
      {ENOENT, win::kBadNetName},  // the server answered; it has no such share
      // The SMB client's answer when the server's name cannot be resolved.
      {EINVAL, win::kBadNetPath},
      {ECONNREFUSED, win::kBadNetPath},
      {EHOSTUNREACH, win::kHostUnreachable},
      {EHOSTDOWN, win::kHostUnreachable},
      {ENETUNREACH, win::kNetworkUnreachable},
      {ENETDOWN, win::kNoNetwork},
      {ETIMEDOUT, win::kSemTimeout},
      {ECONNABORTED, win::kNetNameDeleted},
      {ECONNRESET, win::kNetNameDeleted},
      {EACCES, win::kAccessDenied},
      {EPERM, win::kAccessDenied},
  };
  for (const auto& [err, code] : kCauses) {
    std::string_view text = g_strerror(err);
    if (message.size() > text.size() && message.ends_with(text) &&
        message.substr(0, message.size() - text.size()).ends_with(": ")) {
      return code;
    }
  }
  return std::nullopt;
}

// What one mount attempt has seen; lives on the caller's stack while its context runs.
struct Attempt {
  const std::optional<ShareLogin>* login;
  int asked = 0;
  bool done = false;
  GError* error = nullptr;
};

void answer_password(GMountOperation* op, const char* /*message*/, const char* /*default_user*/,
                     const char* /*default_domain*/, GAskPasswordFlags flags, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  // Asked again: what was given did not do. Nobody is there to type another.
  if (++attempt->asked > 1) {
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
    return;
  }
  g_mount_operation_set_password_save(op, G_PASSWORD_SAVE_NEVER);
  if (const auto& login = *attempt->login) {
    g_mount_operation_set_anonymous(op, FALSE);
    g_mount_operation_set_username(op, login->user.c_str());
    g_mount_operation_set_password(op, login->password.c_str());
  } else if (flags & G_ASK_PASSWORD_ANONYMOUS_SUPPORTED) {
    g_mount_operation_set_anonymous(op, TRUE);
  } else {
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
    return;
  }
  g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
}

// Mounting a share asks no questions; any that comes is declined rather than left waiting.
void decline_question(GMountOperation* op, const char*, const char**, gpointer) {
  g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
}

void mounted(GObject* file, GAsyncResult* result, gpointer data) {
  auto* attempt = static_cast<Attempt*>(data);
  g_file_mount_enclosing_volume_finish(G_FILE(file), result, &attempt->error);
  attempt->done = true;
}

HostVolume share_volume_at(std::string folder, dev_t device, const GvfsShare& share) {
  HostVolume v;
  v.identity = "share:" + folder;
  v.mount_point = std::move(folder);
  v.fs_type = std::string(kGvfsFuseType);
  v.source = "//" + share.server + "/" + share.share;
  v.type = DriveType::kRemote;
  v.device = device;
  v.case_sensitive = false;  // a Windows share
  return v;
}

}  // namespace

std::string default_gvfs_folder() { return std::string(g_get_user_runtime_dir()) + "/gvfs"; }

std::vector<HostVolume> gvfs_share_volumes(const std::string& gvfs_folder, dev_t device) {
  std::vector<HostVolume> found;
  DIR* dir = ::opendir(gvfs_folder.c_str());
  if (!dir) return found;
  while (dirent* ent = ::readdir(dir)) {
    if (auto share = share_of_gvfs_folder(ent->d_name)) {
      found.push_back(share_volume_at(gvfs_folder + "/" + ent->d_name, device, *share));
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<HostVolume> gvfs_share_volume(const std::string& gvfs_folder, dev_t device,
                                            std::string_view server, std::string_view share,
                                            uint16_t port) {
  std::string folder = gvfs_folder + "/" + gvfs_share_folder(server, share, port);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return share_volume_at(std::move(folder), device,
                         GvfsShare{case_folded(server), case_folded(share)});
}

std::optional<HostVolume> gvfs_share_volume_holding(const std::string& gvfs_folder, dev_t device,
                                                    std::string_view host) {
  if (!host_path_below(host, gvfs_folder)) return std::nullopt;
  std::string_view below = host.substr(gvfs_folder.size() + 1);
  std::string_view name = below.substr(0, below.find('/'));
  auto share = share_of_gvfs_folder(name);
  if (!share) return std::nullopt;
  return share_volume_at(gvfs_folder + "/" + std::string(name), device, *share);
}

uint32_t windows_code_for_mount_error(const GError& error, bool login_given) {
  if (error.domain != G_IO_ERROR) return win::kUnexpNetErr;
  switch (error.code) {
    case G_IO_ERROR_ALREADY_MOUNTED:
      return 0;
    case G_IO_ERROR_FAILED_HANDLED:  // the login was asked for again and declined
    case G_IO_ERROR_PERMISSION_DENIED:
      return login_given ? win::kLogonFailure : win::kNotAuthenticated;
    case G_IO_ERROR_NOT_FOUND:
      return win::kBadNetName;
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_CONNECTION_REFUSED:
      return win::kBadNetPath;
    case G_IO_ERROR_HOST_UNREACHABLE:
      return win::kHostUnreachable;
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return win::kNetworkUnreachable;
    case G_IO_ERROR_TIMED_OUT:
      return win::kSemTimeout;
    case G_IO_ERROR_NOT_SUPPORTED:  // no GVfs in this session: GIO cannot reach shares at all
      return win::kNotSupported;
    default:
      break;
  }
  auto code = code_for_errno_text(error.message ? error.message : "");
  if (!code) return win::kUnexpNetErr;
  if (*code == win::kAccessDenied) return login_given ? win::kLogonFailure : win::kNotAuthenticated;
  return *code;
}

uint32_t mount_smb_share(std::string_view server, std::string_view share, uint16_t port,
                         const std::optional<ShareLogin>& login) {
  // A context of this call's own, so the answer is waited for on this thread whatever else
  // runs GLib in the process.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GFile* file = g_file_new_for_uri(smb_uri(server, share, port).c_str());
  GMountOperation* op = g_mount_operation_new();
  Attempt attempt{&login};
  g_signal_connect(op, "ask-password", G_CALLBACK(answer_password), &attempt);
  g_signal_connect(op, "ask-question", G_CALLBACK(decline_question), nullptr);
  g_file_mount_enclosing_volume(file, G_MOUNT_MOUNT_NONE, op, nullptr, mounted, &attempt);
  while (!attempt.done) g_main_context_iteration(context, TRUE);

  uint32_t code = 0;
  if (attempt.error) {
    code = windows_code_for_mount_error(*attempt.error, login.has_value());
    g_error_free(attempt.error);
  }
  // The operation keeps its own copy of the password until it goes.
  g_mount_operation_set_password(op, "");
  g_object_unref(op);
  g_object_unref(file);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return code;
}

}  // namespace hv::platform
