#include "updates/https_get.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace hv {
namespace {

struct Exchange {
  CURL* curl = nullptr;
  const HttpsLimits* limits = nullptr;
  const BodySink* sink = nullptr;
  uint64_t received = 0;
  std::string reason;  // from the last status line; HTTP/2 has none
  bool too_large = false;
  std::string sink_error;
  // The low-speed window: when it began and how much had arrived then.
  int64_t window_start_ms = 0;
  curl_off_t window_start_bytes = 0;
  bool too_slow = false;
};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Keeps the status line's reason phrase; a new status line (after an interim 1xx) replaces it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->reason.clear();
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      std::string_view text = line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
      ex->reason = std::string(text);
    }
  }
  return size * count;
}

// Stops the transfer (by taking fewer bytes than offered) once the body passes the cap or the
// sink fails, and passes on nothing of an error answer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) return 0;
  if (ex->received + n > ex->limits->max_bytes) {
    ex->too_large = true;
    return 0;
  }
  ex->received += n;
  if (Result<void> taken = (*ex->sink)(std::string_view(data, n)); !taken) {
    ex->sink_error = taken.error();
    return 0;
  }
  return n;
}

// Called often while bytes move and about once a second while none do. Each time a window has
// passed, ends the transfer when too little arrived in it, else starts the next window.
int on_progress(void* user, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  const int64_t now = platform::clock().monotonic_ms();
  const int64_t window = ex->limits->low_speed_window_ms;
  if (now - ex->window_start_ms < window) return 0;
  const auto moved = static_cast<uint64_t>(now_bytes - ex->window_start_bytes);
  if (moved * 1000 < ex->limits->low_speed_bytes_per_second * static_cast<uint64_t>(window)) {
    ex->too_slow = true;
    return 1;
  }
  ex->window_start_ms = now;
  ex->window_start_bytes = now_bytes;
  return 0;
}

std::string transfer_error(CURLcode code, const Exchange& ex, const char* detail) {
  if (!ex.sink_error.empty()) return ex.sink_error;
  if (ex.too_slow) return "The server sent too little for too long";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "The server did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "Could not connect to the server";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "The server's certificate is not trusted";
    case CURLE_PARTIAL_FILE:
      return "The download ended before it was complete";
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:
      if (code == CURLE_FILESIZE_EXCEEDED || ex.too_large) {
        return "The download is larger than " + std::to_string(ex.limits->max_bytes) + " bytes";
      }
      break;
    default:
      break;
  }
  std::string text = *detail ? detail : curl_easy_strerror(code);
  return "The download failed: " + text;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<void> https_download(std::string_view url, const HttpsLimits& limits, const BodySink& sink) {
  if (!is_https(url)) return fail("Only https addresses are allowed");
  init_curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("The download could not start");
  CURL* h = curl.get();

  Exchange ex;
  ex.curl = h;
  ex.limits = &limits;
  ex.sink = &sink;
  ex.window_start_ms = platform::clock().monotonic_ms();
  char detail[CURL_ERROR_SIZE] = {};
  std::string address(url);
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  // No other scheme, and no redirect that could lead to one.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Replaces the bundle file only: the system's certificate folder (CAPATH) stays in use.
  if (!limits.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout_ms));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && !success(status)) {
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (!ex.reason.empty()) text += " " + ex.reason;
    return fail(text);
  }
  if (code != CURLE_OK) return fail(transfer_error(code, ex, detail));
  return {};
}

Result<std::string> https_get(std::string_view url, const HttpsLimits& limits) {
  std::string body;
  Result<void> got = https_download(url, limits, [&body](std::string_view bytes) {
    body.append(bytes);
    return Result<void>{};
  });
  if (!got) return fail(got.error());
  return body;
}

}  // namespace hv
