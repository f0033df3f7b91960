#include "src/services/app_update_service.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "build_settings.h"
#include "embedder/bundle_dir.h"
#include "src/support/ascii_text.h"
#include "src/support/http_fetch.h"
#include "src/support/staged_ca_file.h"
#include "src/support/translation.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;

constexpr const char* kInvalidUpdate = N_("The relay returned invalid update data.");
constexpr const char* kNotAvailable = N_("Automatic updates are not available here.");
// Composed by the download itself ("… redirected to an insecure address."):
// named here so the catalogue keeps its translation.
[[maybe_unused]] constexpr const char* kInsecureRedirect = N_("The update download redirected to an insecure address.");
constexpr const char* kSizeMismatch = N_("The update download size did not match.");
constexpr const char* kDigestMismatch = N_("The update failed SHA-256 verification and was not opened.");
constexpr const char* kBadSignature = N_("The update publisher signature is invalid and was not opened.");
constexpr const char* kNotNewer = N_("The offered update is not newer than this version.");
// A staged download: kStagedPrefix + version + kStagedSuffix, beside the image.
constexpr char kStagedPrefix[] = ".KorvelProxy-";
constexpr char kStagedSuffix[] = ".AppImage.download";
// The relay's answer to a check is a small JSON object.
constexpr size_t kMaxCheckAnswer = 1024 * 1024;
constexpr gsize kChunkSize = 64 * 1024;
constexpr size_t kDigestSize = 32;
constexpr size_t kSignatureSize = 64;
constexpr size_t kPublicKeySize = 32;

[[noreturn]] void InvalidUpdate() { throw AppError(ErrorKind::kFormat, _(kInvalidUpdate)); }

// Strict standard base64: whole quads, padding only at the end.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  gsize length = 0;
  std::string copy(text);
  guchar* raw = g_base64_decode(copy.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(raw), length);
  g_free(raw);
  return out;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ToHex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0xf]);
  }
  return hex;
}

bool VerifyEd25519(const std::string& publicKeyBase64, const unsigned char* message, size_t messageSize,
                   const std::string& signature) {
  std::optional<std::string> key = DecodeBase64(TrimBlanks(publicKeyBase64));
  if (!key || key->size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(key->data()), key->size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(), message,
                             messageSize) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}



// The next chunk of the stream; empty at its end.
Task<std::string> ReadChunkText(GInputStream* stream, GCancellable* cancel) {
  auto read = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_input_stream_read_bytes_async(stream, kChunkSize, G_PRIORITY_DEFAULT, cancel, cb, data);
  });
  GErrorPtr error;
  GBytes* bytes = g_input_stream_read_bytes_finish(stream, read.get(), error.out());
  if (!bytes) throw ErrorFromGError(error.get());
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string chunk(data ? data : "", size);
  g_bytes_unref(bytes);
  co_return chunk;
}

// API and downloads go straight to the network, never through the desktop's
// proxy settings, which point at our own tunnel while connected.
GRef<GProxyResolver> DirectResolver() { return GRef<GProxyResolver>(g_simple_proxy_resolver_new(nullptr, nullptr)); }

// A TLS database that trusts exactly the certificates in the PEM text,
// backed by a staged file that lives as long as this object.
class CaDatabase {
 public:
  explicit CaDatabase(const std::string& pem) : staged_(pem) {
    GErrorPtr error;
    GTlsDatabase* db = g_tls_file_database_new(staged_.path().c_str(), error.out());
    if (!db) throw AppError(ErrorKind::kFile, std::string("Could not load the relay CA: ") + error->message);
    db_ = GRef<GTlsDatabase>(db);
  }
  CaDatabase(const CaDatabase&) = delete;
  CaDatabase& operator=(const CaDatabase&) = delete;

  GTlsDatabase* get() const { return db_.get(); }

 private:
  StagedCaFile staged_;
  GRef<GTlsDatabase> db_;
};

// Aborts the session's connections however the operation ends.
struct SessionCloser {
  GRef<SoupSession> session;
  ~SessionCloser() {
    if (session) soup_session_abort(session.get());
  }
};

void AppendHeader(SoupMessage* msg, const char* name, const std::string& value) {
  soup_message_headers_append(soup_message_get_request_headers(msg), name, value.c_str());
}

// Accepts a server certificate that the platform's roots refused when it
// chains to the app's own CA and matches the host being contacted.
gboolean AcceptAppCa(SoupMessage* msg, GTlsCertificate* certificate, GTlsCertificateFlags, gpointer database) {
  GUri* uri = soup_message_get_uri(msg);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!host) return FALSE;
  GRef<GSocketConnectable> identity(g_network_address_new(host, static_cast<guint16>(g_uri_get_port(uri))));
  GErrorPtr error;
  GTlsCertificateFlags flags = g_tls_database_verify_chain(
      static_cast<GTlsDatabase*>(database), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity.get(),
      nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, error.out());
  return !error && flags == 0;
}

// Removes the staged download unless it was installed.
struct StagedFile {
  std::string path;
  bool keep = false;
  ~StagedFile() {
    if (!keep) g_unlink(path.c_str());
  }
};

Task<void> WriteAll(GOutputStream* out, const std::string& chunk, GCancellable* cancel) {
  auto written = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_output_stream_write_all_async(out, chunk.data(), chunk.size(), G_PRIORITY_DEFAULT, cancel, cb, data);
  });
  GErrorPtr error;
  if (!g_output_stream_write_all_finish(out, written.get(), nullptr, error.out())) {
    throw AppError(ErrorKind::kFile, std::string("Could not write the update: ") + error->message);
  }
}

Task<void> CloseOutput(GOutputStream* out, GCancellable* cancel) {
  auto closed = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_output_stream_close_async(out, G_PRIORITY_DEFAULT, cancel, cb, data);
  });
  GErrorPtr error;
  if (!g_output_stream_close_finish(out, closed.get(), error.out())) {
    throw AppError(ErrorKind::kFile, std::string("Could not write the update: ") + error->message);
  }
}

// A fresh file at path: an earlier leftover is removed first, and the
// exclusive create never follows a link planted there.
Task<GRef<GOutputStream>> CreateFresh(const std::string& path, GCancellable* cancel) {
  g_unlink(path.c_str());
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto created = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_create_async(file.get(), G_FILE_CREATE_PRIVATE, G_PRIORITY_DEFAULT, cancel, cb, data);
  });
  GErrorPtr error;
  GFileOutputStream* out = g_file_create_finish(file.get(), created.get(), error.out());
  if (!out) throw AppError(ErrorKind::kFile, std::string("Could not save the update: ") + error->message);
  co_return GRef<GOutputStream>(G_OUTPUT_STREAM(out));
}

// SHA-256 of the file as it is on disk.
Task<std::array<unsigned char, kDigestSize>> DigestOfFile(const std::string& path, GCancellable* cancel) {
  GRef<GFile> file(g_file_new_for_path(path.c_str()));
  auto opened = co_await AwaitGio([&](GAsyncReadyCallback cb, gpointer data) {
    g_file_read_async(file.get(), G_PRIORITY_DEFAULT, cancel, cb, data);
  });
  GErrorPtr error;
  GRef<GInputStream> in(G_INPUT_STREAM(g_file_read_finish(file.get(), opened.get(), error.out())));
  if (!in) throw AppError(ErrorKind::kFile, std::string("Could not read the update: ") + error->message);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw AppError(ErrorKind::kGeneric, "SHA-256 is not available.");
  }
  for (;;) {
    std::string chunk = co_await ReadChunkText(in.get(), cancel);
    if (chunk.empty()) break;
    EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
  }
  g_input_stream_close(in.get(), nullptr, nullptr);
  std::array<unsigned char, kDigestSize> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  co_return digest;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as three octal digits after a backslash.
std::string UnescapeMountField(std::string_view field) {
  auto octal = [&](size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// True when dir is a mount point of a FUSE file system ("fuse" or
// "fuse.<subtype>"), as an image's runtime mounts it. Of mounts stacked on one
// point the last one listed is the one seen.
bool IsFuseMountPoint(const std::string& dir) {
  gchar* contents = nullptr;
  if (!g_file_get_contents("/proc/self/mountinfo", &contents, nullptr, nullptr)) return false;
  g_auto(GStrv) lines = g_strsplit(contents, "\n", -1);
  g_free(contents);
  std::optional<bool> fuse;
  for (gchar** line = lines; *line; ++line) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    g_auto(GStrv) fields = g_strsplit(*line, " ", -1);
    guint count = g_strv_length(fields);
    if (count < 5 || UnescapeMountField(fields[4]) != dir) continue;
    guint dash = 6;
    while (dash < count && g_strcmp0(fields[dash], "-") != 0) ++dash;
    if (dash + 1 >= count) continue;
    fuse = g_strcmp0(fields[dash + 1], "fuse") == 0 || g_str_has_prefix(fields[dash + 1], "fuse.");
  }
  return fuse.value_or(false);
}

// True when appImage is an absolute path to a regular file (not a link) of
// this user, and the program exe lies inside appDir, the mounted image: a
// FUSE mount point. Anything else may be a variable inherited from another
// application image, also when this program runs from an extracted image or
// an installed copy below an inherited APPDIR.
bool IsOwnAppImage(const char* appImage, const char* appDir, const std::string& exe) {
  if (!g_path_is_absolute(appImage)) return false;
  struct stat st {};
  if (lstat(appImage, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) return false;
  char* resolved = realpath(appDir, nullptr);
  if (!resolved) return false;
  std::string dir = resolved;
  free(resolved);
  if (dir == "/") return false;
  if (exe.size() <= dir.size() || exe.compare(0, dir.size(), dir) != 0 || exe[dir.size()] != '/') return false;
  return IsFuseMountPoint(dir);
}

// Removes downloads that an earlier run left staged beside the image (it was
// ended midway): only regular files of this user by our staging name.
void RemoveStaleDownloads(const std::string& appImage) {
  g_autofree char* dir = g_path_get_dirname(appImage.c_str());
  GDir* listing = g_dir_open(dir, 0, nullptr);
  if (!listing) return;
  while (const char* name = g_dir_read_name(listing)) {
    if (!g_str_has_prefix(name, kStagedPrefix) || !g_str_has_suffix(name, kStagedSuffix)) continue;
    std::string path = std::string(dir) + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) g_unlink(path.c_str());
  }
  g_dir_close(listing);
}

void StartOwnSession(gpointer) {
  // Its own session: the new instance must outlive this process and any
  // signal sent to its process group or terminal.
  setsid();
}

}  // namespace

AppUpdate AppUpdate::fromJson(const Json& json) {
  for (const char* key : {"version", "download_url", "sha256", "signature", "release_notes"}) {
    CheckOptionalType(json, key, JsonType::kString);
  }
  CheckOptionalType(json, "size_bytes", JsonType::kNumber);
  CheckOptionalType(json, "required", JsonType::kBoolean);

  AppUpdate u;
  u.version = TrimBlanks(OptionalString(json, "version"));
  if (u.version.empty()) InvalidUpdate();

  u.downloadUrl = TrimBlanks(OptionalString(json, "download_url"));
  if (!IsHttpsAddress(u.downloadUrl)) InvalidUpdate();

  g_autofree char* lower = g_ascii_strdown(TrimBlanks(OptionalString(json, "sha256")).c_str(), -1);
  u.sha256 = lower;
  if (u.sha256.size() != kDigestSize * 2 || !IsLowerHex(u.sha256)) InvalidUpdate();

  u.signature = TrimBlanks(OptionalString(json, "signature"));
  std::optional<std::string> raw = DecodeBase64(u.signature);
  if (!raw || raw->size() != kSignatureSize) InvalidUpdate();

  // A size is required: it bounds the download before a byte is written.
  u.sizeBytes = OptionalInt(json, "size_bytes");
  if (u.sizeBytes < 1 || u.sizeBytes > RelayAppUpdateService::kMaxUpdateSize) InvalidUpdate();
  u.releaseNotes = TrimBlanks(OptionalString(json, "release_notes"));
  u.required = IsJsonTrue(json, "required");
  return u;
}

std::optional<std::string> linuxAppImage() {
  const char* image = g_getenv("APPIMAGE");
  const char* dir = g_getenv("APPDIR");
  if (!image || !*image || !dir || !*dir) return std::nullopt;
  const std::string exe = embedder::ProgramPath();
  if (exe.empty() || !IsOwnAppImage(image, dir, exe)) return std::nullopt;
  return std::string(image);
}

Task<std::string> installedAppVersion() { co_return std::string(build::kAppVersion); }

std::optional<std::array<int64_t, 3>> _versionParts(std::string_view text) {
  std::string s = TrimBlanks(text);
  std::string_view v = s;
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));
  std::array<int64_t, 3> parts{};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t end = i + 1 < parts.size() ? v.find('.') : v.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view run = v.substr(0, end);
    // Long runs are refused rather than overflowing.
    if (run.empty() || run.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : run) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    parts[i] = n;
    v.remove_prefix(std::min(v.size(), end + 1));
  }
  return parts;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  auto a = _versionParts(candidate);
  auto b = _versionParts(current);
  if (!a || !b) return false;
  return *a > *b;
}

RelayAppUpdateService::Options RelayAppUpdateService::DefaultOptions() {
  Options o;
  o.updatePublicKey = build::kUpdatePublicKey;
  o.endApp = [] { std::exit(0); };
  return o;
}

RelayAppUpdateService::RelayAppUpdateService(std::string baseUrl, std::shared_ptr<AssetBundle> assetBundle,
                                             VersionSource installedVersion, Options options)
    : baseUrl(std::move(baseUrl)),
      assetBundle(std::move(assetBundle)),
      _installedVersion(std::move(installedVersion)),
      options_(std::move(options)) {}

RelayAppUpdateService::~RelayAppUpdateService() = default;

std::chrono::milliseconds RelayAppUpdateService::_downloadDeadline(int64_t sizeBytes, const Options& options) {
  const int64_t floor = std::max<int64_t>(options.downloadFloorBytesPerSecond, 1);
  // Sizes are bounded by kMaxUpdateSize, so this cannot overflow.
  const int64_t transfer = (std::clamp<int64_t>(sizeBytes, 0, kMaxUpdateSize) * 1000 + floor - 1) / floor;
  return options.downloadAllowance + milliseconds(transfer);
}

std::string RelayAppUpdateService::_temporaryPath(const std::string& appImage, const std::string& version) {
  std::string safe = version;
  for (char& c : safe) {
    if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-') c = '_';
  }
  g_autofree char* dir = g_path_get_dirname(appImage.c_str());
  return std::string(dir) + "/" + kStagedPrefix + safe + kStagedSuffix;
}

Task<std::optional<AppUpdate>> RelayAppUpdateService::checkForUpdate(std::string consumerToken) {
  std::optional<std::string> appImage = linuxAppImage();
  if (!appImage) co_return std::nullopt;
  // Once per run, before any download of this run can be staged.
  if (!staleRemoved_) {
    staleRemoved_ = true;
    RemoveStaleDownloads(*appImage);
  }
  // Everything this needs from the object is taken before the first wait.
  std::string base = baseUrl;
  std::shared_ptr<AssetBundle> bundle = assetBundle;
  VersionSource versionSource = _installedVersion;
  Options options = options_;
  GRef<GCancellable> cancel = GRef<GCancellable>::Retain(lifeline_.cancellable());

  std::string current = co_await versionSource();
  g_autofree char* query = soup_form_encode("platform", "linux", "current_version", current.c_str(), nullptr);
  std::string url = base + "/v1/app/update?" + query;

  // _relayClient: a fresh client per check that trusts only the app's CA.
  std::string pem = co_await bundle->LoadString(kCaAsset);
  CaDatabase db(pem);
  GRef<GProxyResolver> direct = DirectResolver();
  SessionCloser client{GRef<SoupSession>(soup_session_new_with_options(
      "timeout", static_cast<guint>(kReadInactivityTimeout.count()), "tls-database", db.get(), "proxy-resolver",
      direct.get(), nullptr))};

  HttpFetchOptions fetch;
  fetch.what = "The relay's answer";
  fetch.maxBody = kMaxCheckAnswer;
  fetch.total = options.checkTotalTimeout;
  fetch.connect = options.checkConnectTimeout;
  fetch.head = options.checkHeadTimeout;
  // Not followed: a redirect is an unexpected status like any other.
  fetch.redirects = RedirectRule::kReturn;
  fetch.prepare = [&consumerToken](SoupMessage* msg) {
    AppendHeader(msg, "Authorization", "Bearer " + TrimBlanks(consumerToken));
    AppendHeader(msg, "Accept", "application/json");
  };
  HttpAnswer answer = co_await FetchText(client.session.get(), "GET", url, std::move(fetch), cancel.get());
  if (answer.status == 204 || answer.status == 404) co_return std::nullopt;
  if (!IsValidUtf8(answer.body)) throw AppError(ErrorKind::kFormat, "The relay's answer is not valid UTF-8.");
  if (answer.status != 200) {
    throw AppError(ErrorKind::kHttp, "Update check returned " + std::to_string(answer.status) + ".");
  }
  Json json = ParseJsonStrict(answer.body);
  RequireObject(json, "The update offer");
  AppUpdate update = AppUpdate::fromJson(json);
  if (!isNewerVersion(update.version, current)) co_return std::nullopt;
  co_return update;
}

Task<void> RelayAppUpdateService::downloadAndInstall(AppUpdate update, BeforeRestart beforeRestart,
                                                     OnProgress onProgress) {
  std::optional<std::string> appImage = linuxAppImage();
  if (!appImage) throw AppError(ErrorKind::kUnsupported, _(kNotAvailable));
  // Checked here too: the offer may not have come through checkForUpdate.
  if (update.sizeBytes < 1 || update.sizeBytes > kMaxUpdateSize) InvalidUpdate();
  if (!IsHttpsAddress(update.downloadUrl)) InvalidUpdate();
  std::shared_ptr<AssetBundle> bundle = assetBundle;
  VersionSource versionSource = _installedVersion;
  Options options = options_;
  GRef<GCancellable> cancel = GRef<GCancellable>::Retain(lifeline_.cancellable());
  StagedFile staged{_temporaryPath(*appImage, update.version)};

  // The signature covers only the digest, so a signed older build could be
  // offered under a newer number; its own number must at least be newer.
  std::string current = co_await versionSource();
  if (!isNewerVersion(update.version, current)) throw AppError(ErrorKind::kFormat, _(kNotNewer));

  // _downloadClient: the platform's roots, and the app's CA in addition.
  std::string pem = co_await bundle->LoadString(kCaAsset);
  CaDatabase appCa(pem);
  GRef<GProxyResolver> direct = DirectResolver();
  SessionCloser client{GRef<SoupSession>(soup_session_new_with_options(
      "timeout", static_cast<guint>(kReadInactivityTimeout.count()), "proxy-resolver", direct.get(), nullptr))};
  // The file's bytes as published: no transparent decompression.
  soup_session_remove_feature_by_type(client.session.get(), SOUP_TYPE_CONTENT_DECODER);

  HttpFetchOptions fetch;
  fetch.what = "The update download";
  // Never more than the offer's size is read: a byte over it ends the download.
  fetch.maxBody = static_cast<size_t>(update.sizeBytes);
  fetch.tooLargeMessage = _(kSizeMismatch);
  fetch.total = _downloadDeadline(update.sizeBytes, options);
  fetch.connect = options.downloadConnectTimeout;
  fetch.head = options.downloadHeadTimeout;
  fetch.redirects = RedirectRule::kFollowHttps;
  fetch.maxRedirects = kMaxRedirects;
  GTlsDatabase* appCaDb = appCa.get();
  fetch.prepare = [appCaDb](SoupMessage* msg) {
    AppendHeader(msg, "Accept", "application/octet-stream");
    // The handler holds its own reference: the message may outlive this frame.
    g_signal_connect_data(msg, "accept-certificate", G_CALLBACK(&AcceptAppCa), g_object_ref(appCaDb),
                          [](gpointer db, GClosure*) { g_object_unref(db); }, static_cast<GConnectFlags>(0));
  };
  HttpFetch download(client.session.get(), std::move(fetch), cancel.get());
  co_await download.Send("GET", update.downloadUrl);
  if (download.status() != 200) {
    co_await download.Discard();
    throw AppError(ErrorKind::kHttp, "Update download returned " + std::to_string(download.status()) + ".");
  }
  const int64_t expected = update.sizeBytes;

  GRef<GOutputStream> out = co_await CreateFresh(staged.path, cancel.get());
  int64_t received = 0;
  try {
    for (;;) {
      std::string chunk = co_await download.ReadChunk();
      if (chunk.empty()) break;
      co_await WriteAll(out.get(), chunk, cancel.get());
      received += static_cast<int64_t>(chunk.size());
      if (onProgress) onProgress(std::clamp(static_cast<double>(received) / static_cast<double>(expected), 0.0, 1.0));
    }
  } catch (...) {
    g_output_stream_close(out.get(), nullptr, nullptr);
    throw;
  }
  co_await CloseOutput(out.get(), cancel.get());

  if (received != update.sizeBytes) throw AppError(ErrorKind::kFormat, _(kSizeMismatch));
  std::array<unsigned char, kDigestSize> digest = co_await DigestOfFile(staged.path, cancel.get());
  g_autofree char* wanted = g_ascii_strdown(TrimBlanks(update.sha256).c_str(), -1);
  if (ToHex(digest.data(), digest.size()) != wanted) throw AppError(ErrorKind::kFormat, _(kDigestMismatch));
  std::optional<std::string> signature = DecodeBase64(TrimBlanks(update.signature));
  if (!signature || !VerifyEd25519(options.updatePublicKey, digest.data(), digest.size(), *signature)) {
    throw AppError(ErrorKind::kFormat, _(kBadSignature));
  }

  if (onProgress) onProgress(1.0);
  if (beforeRestart) co_await beforeRestart();

  // The file must be runnable before it replaces the working one; otherwise
  // the user would be left with an AppImage that no longer starts.
  if (g_chmod(staged.path.c_str(), 0755) != 0) {
    throw AppError(ErrorKind::kFile, "The update could not be made executable.");
  }
  if (g_rename(staged.path.c_str(), appImage->c_str()) != 0) {
    throw AppError(ErrorKind::kFile, std::string("The update could not be installed: ") + g_strerror(errno));
  }
  staged.keep = true;
  if (options.startApp) {
    options.startApp(*appImage);
  } else {
    _startDetached(*appImage);
  }
  if (options.endApp) options.endApp();
}

void RelayAppUpdateService::_startDetached(const std::string& appImage) {
  GRef<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_set_child_setup(launcher.get(), &StartOwnSession, nullptr, nullptr);
  // The path reaches the script as $0, never as script text.
  const char* argv[] = {"/bin/sh", "-c", "sleep 2; exec \"$0\"", appImage.c_str(), nullptr};
  GErrorPtr error;
  GRef<GSubprocess> child(g_subprocess_launcher_spawnv(launcher.get(), argv, error.out()));
  if (!child) {
    throw AppError(ErrorKind::kProcess, std::string("The new version could not be started: ") + error->message);
  }
}

}  // namespace korvel::app
