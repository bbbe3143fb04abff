/*
 * Assembles what the update check needs from the machine, the context and the running process. The
 * machine decides which server applies, or that there is none; the address, key and certificate
 * file chosen there then go to the installer together with this program's own path and arguments.
 * Leftover packages are looked for by the same path the installer is given, so both work on one
 * executable.
 */
#include "shell/update_setup.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "updates/https_get.h"

namespace hv {
namespace {

// The server the program checks, its certificate authority file and its signing key.
struct ChosenServer {
  std::string base;
  std::string ca_file;
  std::string public_key;
};

// Nullopt means no update check at all: program_update_services then returns null, and the setup
// hook in run_app starts no update thread.
std::optional<ChosenServer> chosen_server(const AppContext& context) {
  platform::UpdateServer server = platform::desktop().update_server();
  switch (server.kind) {
    case platform::UpdateServer::Kind::kProgramsOwn:
      return ChosenServer{context.updater.base, "", context.updater.pubkey};
    case platform::UpdateServer::Kind::kNone:
      return std::nullopt;
    case platform::UpdateServer::Kind::kNamed:
      break;
  }
  // A test signs its releases with a key pair of its own; this host never reads one.
  std::string public_key = server.public_key.empty() ? context.updater.pubkey : server.public_key;
  return ChosenServer{server.base, server.ca_file, public_key};
}

// The arguments this process was started with, argv[0] first.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Each argument in the kernel's list ends with a NUL, so the split is by terminator:
  // "prog\0\0x\0" gives "prog", "" and "x". Empty arguments are kept, so the later ones hold their
  // positions on a restart.
  for (size_t end; (end = all.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(all.substr(start, end - start));
  }
  return args;
}

std::string own_program() {
  std::error_code ec;
  // Resolves the link to the executable's real path; if it cannot be read, the link's own name
  // stands in.
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "/proc/self/exe" : path.string();
}

}  // namespace

std::shared_ptr<const UpdateServices> program_update_services(const AppContext& context) {
  std::optional<ChosenServer> server = chosen_server(context);
  if (!server) return nullptr;
  // The manifest address and the stored base both come from this trimmed form, so they cannot
  // disagree.
  const std::string base = trim_base(server->base);
  auto services = std::make_shared<UpdateServices>();
  services->installer = make_update_installer({.manifest_url = manifest_url(base),
                                               .public_key = server->public_key,
                                               .current_version = context.identity.version,
                                               .program_name = context.identity.short_name,
                                               .program_path = own_program(),
                                               .restart_args = own_arguments(),
                                               .ca_file = server->ca_file});
  services->base = base;
  services->ca_file = server->ca_file;
  services->fetch = https_get;
  return services;
}

void remove_update_leftovers() { remove_leftover_packages(own_program()); }

}  // namespace hv
