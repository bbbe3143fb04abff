/*
 * Keeps share logins in the Secret Service through libsecret and looks them up again. Storing and
 * searching use one schema and one case-folded server key, so a login stored for "NAS" is found
 * for "nas". Storing is keyed by server and user, while searching gives the server alone, so
 * several users' logins can match and the most recently modified one is returned.
 */
#include "platform/host/host_secrets.h"

#include <libsecret/secret.h>
#include <string.h>

#include <string>

#include "platform/host/gvfs_names.h"

namespace hv::platform {
namespace {

constexpr char kServer[] = "server";
constexpr char kUser[] = "user";

const SecretSchema* login_schema() {
  static const SecretSchema schema = {"org.holvanta.Backup.ShareLogin",
                                      SECRET_SCHEMA_NONE,
                                      {{kServer, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {kUser, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Windows tells server names apart without regard to case; so does the key.
std::string server_key(std::string_view server) { return case_folded(server); }

}  // namespace

bool store_share_login(std::string_view server, std::string_view user, std::string_view password) {
  std::string key = server_key(server);
  std::string name(user);
  std::string label = "Holvanta Backup: " + name + " on " + std::string(server);
  // The service copies the text into memory it wipes; this copy is wiped here.
  std::string secret(password);
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(login_schema(), SECRET_COLLECTION_DEFAULT,
                                               label.c_str(), secret.c_str(), nullptr, &error,
                                               kServer, key.c_str(), kUser, name.c_str(), nullptr);
  // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
  // away.
  explicit_bzero(secret.data(), secret.size());
  if (error) g_error_free(error);
  return stored;
}

std::optional<ShareLogin> find_share_login(std::string_view server) {
  std::string key = server_key(server);
  GHashTable* attributes = secret_attributes_build(login_schema(), kServer, key.c_str(), nullptr);
  GError* error = nullptr;
  // SECRET_SEARCH_ALL asks for every match rather than one, and SECRET_SEARCH_UNLOCK may make the
  // desktop ask to unlock the keyring. On failure the list is null, so the loop is skipped and
  // nothing is returned.
  GList* items = secret_service_search_sync(
      nullptr, login_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);

  std::optional<ShareLogin> found;
  guint64 newest = 0;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    SecretValue* value = secret_item_get_secret(item);
    GHashTable* attrs = secret_item_get_attributes(item);
    const char* user = static_cast<const char*>(g_hash_table_lookup(attrs, kUser));
    guint64 modified = secret_item_get_modified(item);
    // Items without a loaded secret or a user are passed over. With times 100, 200 and 150 the
    // second wins; on a tie the later one in the list does.
    if (value && user && (!found || modified >= newest)) {
      gsize length = 0;
      const char* text = secret_value_get(value, &length);
      // The password being replaced is wiped before its string is let go.
      if (found) explicit_bzero(found->password.data(), found->password.size());
      // Both texts are copied here, since user belongs to attrs and text to value, which are
      // released below.
      found = ShareLogin{user, std::string(text, length)};
      newest = modified;
    }
    g_hash_table_unref(attrs);
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return found;
}

}  // namespace hv::platform
