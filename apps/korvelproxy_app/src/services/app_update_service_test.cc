/*
 * Drives the update service end to end against local HTTPS servers and a throwaway directory
 * holding a pretend AppImage. The fixture wires a relay that answers update checks, a download
 * server with scripted routes and a freshly made signing key into one service, whose start and
 * exit seams are replaced so that the test process survives an installation. A test sets the
 * relay's answer or the download routes first, then runs a check or an installation, and
 * afterwards judges the outcome by the error, the requests the servers saw and what is left in the
 * directory. The fixture's tests are skipped unless the program runs from a mounted image, because
 * the service offers nothing otherwise; the plain decoding and version tests run anywhere.
 */
#include "src/services/app_update_service.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <map>

#include "tests/test_certs.h"
#include "tests/test_http_server.h"

namespace korvel::app {
namespace {

using std::chrono::milliseconds;
using testing::CannedResponse;
using testing::RecordedRequest;
using testing::TestHttpServer;

// Hands the service the CA under the one asset name it should ask for. Any other key throws, so a
// changed asset path shows up as a failing test and not as an empty CA.
class MemoryAssetBundle : public AssetBundle {
 public:
  explicit MemoryAssetBundle(std::string ca) : ca_(std::move(ca)) {}
  Task<std::string> LoadString(std::string key) override {
    if (key != "assets/ca.pem") throw AppError(ErrorKind::kFile, "no asset " + key);
    co_return ca_;
  }

 private:
  std::string ca_;
};

// An Ed25519 key pair made for the test, standing in for the publisher's.
class SigningKey {
 public:
  // Each object generates its own pair, so a second SigningKey yields well-formed signatures that
  // do not verify under the first one's public key. The key-mismatch case depends on this.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }

  std::string PublicBase64() const {
    // An Ed25519 public key is 32 raw bytes. The call takes the buffer's capacity in size and
    // writes back the length used, which is what gets encoded: the raw key, with no DER or PEM
    // wrapping.
    unsigned char raw[32];
    size_t size = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    g_autofree char* b64 = g_base64_encode(raw, size);
    return b64;
  }
  // Signs the message exactly as given. To match the publisher's scheme callers must pass the 32
  // raw digest bytes; passing the hex text gives a valid signature over the wrong message. The
  // 64-byte result becomes 88 base64 characters.
  std::string SignBase64(const std::string& message) const {
    unsigned char sig[64];
    size_t size = sizeof(sig);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 hashes internally and OpenSSL rejects a
    // separate digest for it. For the same reason the one-shot EVP_DigestSign is used; this key
    // type has no update and final steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    g_autofree char* b64 = g_base64_encode(sig, size);
    return b64;
  }

 private:
  EVP_PKEY* key_;
};

// Returns the 32 digest bytes themselves, which may include zero bytes, so the string is built
// with an explicit length. Use Hex on the result for the form an offer carries.
std::string RawSha256(const std::string& data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string Hex(const std::string& raw) {
  std::string out;
  char buf[3];
  // The loop variable must be unsigned. A signed 0x80 would widen to ffffff80 and be cut to "ff"
  // by the three-byte buffer, which holds two digits and the terminator.
  for (unsigned char c : raw) {
    g_snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// Gives a marker text for an unreadable file instead of failing, so a comparison with the expected
// contents fails and prints what happened. The length is kept, so binary contents survive.
std::string ReadFile(const std::string& path) {
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr)) return "<missing>";
  std::string s(contents, size);
  g_free(contents);
  return s;
}

// Files in a directory, sorted.
std::vector<std::string> ListDir(const std::string& dir) {
  // Hidden names are included and "." and ".." are not, which lets tests see staged downloads,
  // whose names begin with a dot. A directory that cannot be opened gives an empty list.
  std::vector<std::string> names;
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  while (const char* name = d ? g_dir_read_name(d) : nullptr) names.emplace_back(name);
  if (d) g_dir_close(d);
  // GLib promises no order for directory entries. Sorting by byte value puts names with a leading
  // dot before "Korvel Proxy.AppImage", and the expected lists are written in that order.
  std::sort(names.begin(), names.end());
  return names;
}

// The directory of this test program: standing in for the mounted image that
// holds the running app.
std::string ProgramDir() {
  // The link gives the path of the running binary whatever the working directory or argv[0]. The
  // directory derived from it has no trailing slash.
  g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* dir = g_path_get_dirname(exe);
  return dir;
}

// A status of -1 means the program could not be started or was ended by a signal; otherwise it is
// the exit code.
struct CommandResult {
  int status = -1;
  std::string out;  // standard output, then standard error
};

// Runs a program to its end with the current environment.
CommandResult RunCommand(const std::vector<std::string>& args) {
  // The pointers borrow from args, which outlives the synchronous call, and the closing null ends
  // the vector as exec requires.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  int wait = 0;
  CommandResult r;
  // The null environment makes the child inherit this process's variables at the time of the call.
  // Tests rely on that to pass APPIMAGE and APPDIR on with g_setenv.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait,
                    nullptr)) {
    return r;
  }
  // The GLib check succeeds only for exit code 0. For the rest the raw wait status is unpacked: an
  // exit with 3 gives 3, and death by a signal gives -1.
  r.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : (WIFEXITED(wait) ? WEXITSTATUS(wait) : -1);
  r.out = std::string(out ? out : "") + (err ? err : "");
  return r;
}

// The FUSE mount this program runs from, as tests/run_in_image_mount.sh
// starts it (APPDIR names the mount), or empty. Read before any test changes
// the variable.
const std::string kImageMount = [] {
  // The comparison is by exact text, so APPDIR must name the program's directory without a
  // trailing slash; "/x/mount/" would leave the constant empty and skip the fixture's tests. Being
  // a namespace-scope constant, it is set before the fixture's constructor overwrites the
  // variable.
  const char* dir = g_getenv("APPDIR");
  return dir && dir == ProgramDir() ? std::string(dir) : std::string();
}();

// An HTTPS server for downloads: per path a status, a body sent with a
// length or in chunks, or a redirect.
class DownloadServer {
 public:
  // Defaults describe a plain 200 answer with a Content-Length. Brace lists in the tests fill the
  // fields in this order: status, body, chunked, location.
  struct Route {
    guint status = 200;
    std::string body;
    bool chunked = false;
    std::string location;  // a redirect when set
  };

  DownloadServer(const std::string& certPem, const std::string& keyPem) {
    // GLib reads both the certificate and its private key from the one PEM text. Without the key
    // the server could not complete a TLS handshake.
    std::string both = certPem + keyPem;
    GErrorPtr error;
    GRef<GTlsCertificate> cert(g_tls_certificate_new_from_pem(both.c_str(), -1, error.out()));
    server_ = GRef<SoupServer>(SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "tls-certificate", cert.get(), nullptr)));
    // A null path registers the handler for every path. The raw this pointer is the handler's
    // data, so the object must stay at one address while the server listens.
    soup_server_add_handler(server_.get(), nullptr, &DownloadServer::OnRequest, this, nullptr);
    GRef<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    // Port 0 lets the system pick a free port, so several servers can run at once. The chosen port
    // is read back from the listening URI below to form base_.
    GRef<GSocketAddress> addr(g_inet_socket_address_new(loopback.get(), 0));
    EXPECT_TRUE(soup_server_listen(server_.get(), addr.get(), SOUP_SERVER_LISTEN_HTTPS, error.out()));
    GSList* uris = soup_server_get_uris(server_.get());
    base_ = "https://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~DownloadServer() { soup_server_disconnect(server_.get()); }

  const std::string& base() const { return base_; }
  // Looked up on each request, so a test may add or replace routes between installations. The
  // paths and Accept headers seen are recorded in the two lists that follow, in order of arrival.
  std::map<std::string, Route> routes;
  std::vector<std::string> hits;
  std::vector<std::string> accepts;

 private:
  static void OnRequest(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<DownloadServer*>(data);
    // Recorded before the route lookup, so even a request answered with 404 counts. An empty list
    // therefore proves that no request reached the handler.
    self->hits.emplace_back(path);
    const char* accept = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Accept");
    self->accepts.emplace_back(accept ? accept : "");
    auto it = self->routes.find(path);
    if (it == self->routes.end()) {
      soup_server_message_set_status(msg, 404, nullptr);
      return;
    }
    const Route& r = it->second;
    soup_server_message_set_status(msg, r.status, nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    if (!r.location.empty()) soup_message_headers_replace(headers, "Location", r.location.c_str());
    // The plain form announces its length, so a client can notice a size mismatch from the
    // headers. The body is copied, which lets a test change the route afterwards.
    if (!r.chunked) {
      soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, r.body.data(),
                                       r.body.size());
      return;
    }
    // A chunked answer carries no Content-Length, which forces the client to count the bytes and
    // compare them with the offer. A body of 150000 bytes goes out as three pieces of 50000.
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    for (size_t at = 0; at < r.body.size(); at += 50000) {
      std::string piece = r.body.substr(at, 50000);
      soup_message_body_append(body, SOUP_MEMORY_COPY, piece.data(), piece.size());
    }
    // Marks the body as finished; until then libsoup would keep the response open and wait for
    // more data.
    soup_message_body_complete(body);
  }

  GRef<SoupServer> server_;
  std::string base_;
};

// Gives each test its own directory, servers and key, and collects what the service reports
// through its callbacks. Subdirectories made by a test must be removed by that test, since the
// destructor unlinks plain files and links only.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest()
      : pki_(testing::MakeTestPki({"localhost"}, {"127.0.0.1"})),
        relay_([this](const RecordedRequest&) { return check_answer_; }, pki_.server_cert_pem, pki_.server_key_pem),
        downloads_(pki_.server_cert_pem, pki_.server_key_pem) {
    g_autofree char* dir = g_dir_make_tmp("korvel-update-XXXXXX", nullptr);
    dir_ = dir;
    app_image_ = dir_ + "/Korvel Proxy.AppImage";
    g_file_set_contents(app_image_.c_str(), "old version", -1, nullptr);
    // Points the variables at the pretend AppImage and the real mount, so the service sees a
    // proper AppImage run by default. Tests that need another environment change them after this
    // point.
    g_setenv("APPIMAGE", app_image_.c_str(), TRUE);
    g_setenv("APPDIR", kImageMount.c_str(), TRUE);
  }
  void SetUp() override {
    // Updates exist only for an app that runs from its mounted image.
    if (kImageMount.empty()) {
      GTEST_SKIP() << "not run from a FUSE mount (needs /dev/fuse and bindfs): run through "
                      "tests/run_in_image_mount.sh";
    }
  }
  ~UpdateTest() override {
    g_unsetenv("APPIMAGE");
    g_unsetenv("APPDIR");
    // Unlinking clears files and symbolic links, but not directories; one left over would also
    // make the g_rmdir below fail and the temporary directory stay.
    for (const std::string& name : ListDir(dir_)) g_unlink((dir_ + "/" + name).c_str());
    g_rmdir(dir_.c_str());
  }

  // An empty ca selects the CA that issued the certificates of relay_ and downloads_. With
  // realStart the startApp seam stays empty, so the service uses its own detached start. The
  // callbacks hold this, so the service must not outlive the fixture.
  std::unique_ptr<RelayAppUpdateService> MakeService(std::string ca = "", bool realStart = false) {
    RelayAppUpdateService::Options options;
    options.updatePublicKey = key_.PublicBase64();
    options.checkHeadTimeout = milliseconds(2000);
    // Deliberately shorter than the 2000 ms limit for the head, so that the limit on the whole
    // check is the one a slow answer meets. Its value reappears in an expected message as "0.8
    // seconds".
    options.checkTotalTimeout = milliseconds(800);
    options.downloadHeadTimeout = milliseconds(2000);
    // Counts instead of ending the process. This is what lets downloadAndInstall return after
    // success, so Install can report no error.
    options.endApp = [this] { ++ended_; };
    if (!realStart) options.startApp = [this](const std::string& path) { started_.push_back(path); };
    return std::make_unique<RelayAppUpdateService>(
        relay_.base_url(), std::make_shared<MemoryAssetBundle>(ca.empty() ? pki_.ca_pem : ca),
        [this]() -> Task<std::string> { co_return installed_; }, options);
  }

  // A correctly signed offer of body served at path.
  AppUpdate Offer(const std::string& path, const std::string& body, int64_t size) {
    // The size is a separate argument so that a test can claim a wrong one while digest and
    // signature still fit the body. Version 2.0.0 is newer than the default installed 1.3.9.
    AppUpdate u;
    u.version = "2.0.0";
    u.downloadUrl = downloads_.base() + path;
    u.sha256 = Hex(RawSha256(body));
    u.signature = key_.SignBase64(RawSha256(body));
    u.sizeBytes = size;
    return u;
  }

  // Runs the installation; records progress and whether beforeRestart ran.
  std::optional<AppError> Install(RelayAppUpdateService& service, AppUpdate update) {
    // Only AppError is turned into a result; another exception type escapes and fails the test.
    // The counters and progress_ are not reset here, so they add up over several calls within one
    // test.
    try {
      RunUntilDone(service.downloadAndInstall(
          std::move(update),
          [this]() -> Task<void> {
            // Captures the state at the moment of the callback: the AppImage's contents and the
            // directory listing show whether the swap had already happened when beforeRestart ran.
            ++before_restart_;
            app_image_at_restart_ = ReadFile(app_image_);
            staged_at_restart_ = ListDir(dir_);
            co_return;
          },
          [this](std::optional<double> f) { progress_.push_back(f); }));
    } catch (const AppError& e) {
      return e;
    }
    return std::nullopt;
  }

  // Members are built in declaration order. The certificates must come before both servers, which
  // take them in their constructors, and the answer must exist before the relay that reads it.
  testing::TestPki pki_;
  // The relay's callback reads this for each request, so assigning it changes the next answer. The
  // default, 204 with no body, means that there is no update.
  CannedResponse check_answer_{204, ""};
  TestHttpServer relay_;
  DownloadServer downloads_;
  SigningKey key_;
  // Read anew each time the service asks for the version, so a test can change it without building
  // another service.
  std::string installed_ = "1.3.9";
  std::string dir_;
  std::string app_image_;
  int ended_ = 0;
  std::vector<std::string> started_;
  int before_restart_ = 0;
  std::string app_image_at_restart_;
  std::vector<std::string> staged_at_restart_;
  std::vector<std::optional<double>> progress_;
};

TEST(VersionTest, ComparesNumericallyAndOnlyFullVersions) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Build metadata is dropped, so 1.4.0 is not newer than 1.4.0+9. Parts compare as numbers:
  // 1.10.0 beats 1.9.9 although it sorts lower as text. An unparsable side on either hand gives
  // false: 1.5.0 is refused against "1.4", and twenty nines overflow a 64-bit integer. Surrounding
  // blanks and a single v or V are accepted.
  const Case cases[] = {
      {"v1.4.0+7", "1.3.9", true},   {"1.4.0-beta", "1.3.9", false}, {"1.5.0", "1.4", false},
      {"1.10.0", "1.9.9", true},     {"1.9.9", "1.10.0", false},     {"1.4.0", "1.4.0+9", false},
      {" V2.0.0 ", "1.99.99", true}, {"1..0", "0.0.1", false},       {"1.2.3.4", "1.0.0", false},
      {"1.2.3", "v1.2.2", true},     {"vv2.0.0", "1.0.0", false},    {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
  EXPECT_EQ(_versionParts("v1.4.0+7"), (std::array<int64_t, 3>{1, 4, 0}));
  EXPECT_EQ(_versionParts("1.4"), std::nullopt);
}

TEST(AppUpdateTest, DecodesValidOffersAndRefusesInvalidOnes) {
  // 64 bytes are 21 groups of three and one byte over, so their base64 is 88 characters ending in
  // "==". Replacing the last two of 88 letters gives exactly that.
  std::string sig64(88, 'A');  // 64 zero bytes
  sig64.replace(86, 2, "==");
  // The values are valid but untidy, to pin down the clean-up: text is trimmed, the digest is
  // lower-cased and 12.9 is cut to 12. Each failing case below starts from this object, so it must
  // stay acceptable.
  Json good = {{"version", " 2.0.0 "},  {"download_url", " https://example.com/a.AppImage "},
               {"sha256", std::string(64, 'A')}, {"signature", sig64},
               {"size_bytes", 12.9},    {"release_notes", " notes "},
               {"required", true}};
  AppUpdate u = AppUpdate::fromJson(good);
  EXPECT_EQ(u.version, "2.0.0");
  EXPECT_EQ(u.downloadUrl, "https://example.com/a.AppImage");
  EXPECT_EQ(u.sha256, std::string(64, 'a'));
  EXPECT_EQ(u.sizeBytes, 12);
  EXPECT_EQ(u.releaseNotes, "notes");
  EXPECT_TRUE(u.required);

  // 63 bytes are 21 full groups of three, so 84 characters need no padding. The text is correct
  // base64 and can fail only on its decoded length.
  std::string sig63(84, 'A');  // 63 bytes
  struct Case {
    const char* what;
    const char* key;
    Json value;
    std::optional<ErrorKind> error;
  };
  // A null value stands in for an absent field, since the key itself stays in the object. The size
  // limit is inclusive: 536870912 bytes pass and one more fails. A value of the wrong JSON type
  // reports kType, while a broken rule on a well-typed value reports kFormat.
  const Case cases[] = {
      {"63 hex characters", "sha256", std::string(63, 'a'), ErrorKind::kFormat},
      {"not hex", "sha256", std::string(64, 'g'), ErrorKind::kFormat},
      {"63-byte signature", "signature", sig63, ErrorKind::kFormat},
      {"signature not base64", "signature", std::string(87, 'A') + "!", ErrorKind::kFormat},
      {"http URL", "download_url", "http://example.com/a", ErrorKind::kFormat},
      {"URL without a host", "download_url", "https:///KorvelProxy-99.1.0.AppImage", ErrorKind::kFormat},
      {"URL with only a port", "download_url", "https://:443/x", ErrorKind::kFormat},
      {"URL without an authority", "download_url", "https:x", ErrorKind::kFormat},
      {"no URL", "download_url", nullptr, ErrorKind::kFormat},
      {"negative size", "size_bytes", -1, ErrorKind::kFormat},
      {"blank version", "version", "  ", ErrorKind::kFormat},
      {"size as text", "size_bytes", "12", ErrorKind::kType},
      {"required as text", "required", "true", ErrorKind::kType},
      {"absent size", "size_bytes", nullptr, ErrorKind::kFormat},
      {"zero size", "size_bytes", 0, ErrorKind::kFormat},
      {"size over 512 MiB", "size_bytes", 512LL * 1024 * 1024 + 1, ErrorKind::kFormat},
      {"size of 512 MiB", "size_bytes", 512LL * 1024 * 1024, std::nullopt},
      {"absent notes", "release_notes", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps exactly one field altered, so an error can be traced to it.
    Json j = good;
    j[c.key] = c.value;
    try {
      AppUpdate::fromJson(j);
      // Reached only when decoding did not throw, so a case that expects an error fails here, and
      // the catch block deals with the opposite surprise.
      EXPECT_FALSE(c.error) << c.what << " was accepted";
    } catch (const AppError& e) {
      ASSERT_TRUE(c.error) << c.what << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.error) << c.what;
      if (e.kind() == ErrorKind::kFormat) {
        EXPECT_EQ(e.message(), "The relay returned invalid update data.") << c.what;
      }
    }
  }
}

TEST_F(UpdateTest, CheckAsksTheRelayAndKeepsOnlyNewerOffers) {
  std::string offer = R"({"version": "v1.4.0+7", "download_url": "https://example.com/k.AppImage", "sha256": ")" +
                      std::string(64, 'b') + R"(", "signature": ")" + std::string(86, 'A') + R"(==", "size_bytes": 5})";
  struct Case {
    CannedResponse answer;
    std::string installed;
    std::optional<std::string> version;
    std::optional<std::string> error;
  };
  // Both 204 and 404 mean no update, while another failure status is an error. The same offer
  // counts against 1.3.9 but not against 1.4.0, because "+7" plays no part in the comparison. An
  // accepted version keeps its text as sent. For "[]" an error is required but its wording is left
  // open.
  const Case cases[] = {
      {{204, ""}, "1.3.9", std::nullopt, std::nullopt},
      {{404, R"({"error": "none"})"}, "1.3.9", std::nullopt, std::nullopt},
      {{500, "oops"}, "1.3.9", std::nullopt, "HttpException: Update check returned 500."},
      {{200, offer}, "1.3.9", "v1.4.0+7", std::nullopt},
      {{200, offer}, "1.4.0", std::nullopt, std::nullopt},
      {{200, R"({"version": "2.0.0"})"}, "1.3.9", std::nullopt, "The relay returned invalid update data."},
      {{200, "[]"}, "1.3.9", std::nullopt, "any"},
  };
  auto service = MakeService();
  for (const Case& c : cases) {
    check_answer_ = c.answer;
    installed_ = c.installed;
    try {
      // The blank and newline around the token are there on purpose: the header checked at the end
      // must read "Bearer tok", since a newline may not appear in a header value.
      std::optional<AppUpdate> u = RunUntilDone(service->checkForUpdate("  tok\n"));
      EXPECT_FALSE(c.error) << c.answer.status;
      EXPECT_EQ(u ? std::optional<std::string>(u->version) : std::nullopt, c.version) << c.answer.status;
    } catch (const AppError& e) {
      ASSERT_TRUE(c.error) << c.answer.status << ": " << e.what();
      if (*c.error != "any") {
        EXPECT_EQ(e.DisplayText(), *c.error);
      }
    }
  }
  // The first request belongs to the first case, when the installed version was still 1.3.9, which
  // is why the query carries that number.
  const RecordedRequest& r = relay_.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/v1/app/update");
  EXPECT_EQ(r.query, "platform=linux&current_version=1.3.9");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.Header("Accept"), "application/json");
}

TEST_F(UpdateTest, CheckTrustsOnlyTheAppCa) {
  // The second PKI covers the same host names, so the issuing CA is the one thing that differs.
  // The handshake fails before HTTP starts, and the relay records no request.
  testing::TestPki other = testing::MakeTestPki({"localhost"}, {"127.0.0.1"});
  auto service = MakeService(other.ca_pem);
  EXPECT_THROW(RunUntilDone(service->checkForUpdate("tok")), AppError);
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(UpdateTest, ASlowRelayTimesOut) {
  // Three seconds exceed both the head limit of 2000 ms and the total limit of 800 ms. The test
  // pins the error kind and not which limit ended the wait.
  check_answer_ = {204, "", /*delay_ms=*/3000};
  auto service = MakeService();
  try {
    RunUntilDone(service->checkForUpdate("tok"));
    ADD_FAILURE() << "no time-out";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kTimeout) << e.what();
  }
}

TEST_F(UpdateTest, WithoutAnAppImageNothingIsSentOrInstalled) {
  // APPDIR stays set, so the missing APPIMAGE alone must disable updates. A check then quietly
  // gives nothing, whereas an installation fails with kUnsupported before contacting the download
  // server.
  g_unsetenv("APPIMAGE");
  auto service = MakeService();
  EXPECT_EQ(RunUntilDone(service->checkForUpdate("tok")), std::nullopt);
  EXPECT_TRUE(relay_.requests().empty());
  std::optional<AppError> e = Install(*service, Offer("/f", "x", 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), ErrorKind::kUnsupported);
  EXPECT_EQ(e->message(), "Automatic updates are not available here.");
  EXPECT_TRUE(downloads_.hits.empty());
}

// APPIMAGE is inherited by whatever an application image starts; it names
// this app only when this program runs from inside the mounted image (a FUSE
// mount point) and the file is a plain file of this user. The folder that
// holds the mount stands in for an extracted image or an installed copy
// below an inherited APPDIR.
TEST_F(UpdateTest, AppImageIsTrustedOnlyFromInsideItsImage) {
  const std::string program_dir = ProgramDir();
  // The parent of the mount contains the program but is not itself a mount point, so it satisfies
  // a check on the path prefix and must be refused for the lack of a mount.
  g_autofree char* holder = g_path_get_dirname(program_dir.c_str());
  const std::string not_mounted = holder;
  const std::string link = dir_ + "/link.AppImage";
  ASSERT_EQ(symlink(app_image_.c_str(), link.c_str()), 0);
  const std::string folder_link = dir_ + "/folder-link";
  ASSERT_EQ(symlink(not_mounted.c_str(), folder_link.c_str()), 0);
  const std::string folder = dir_ + "/folder.AppImage";
  g_mkdir(folder.c_str(), 0700);
  // A file of another user: root's when the test is not root, nobody's when it is.
  std::string foreign = "/etc/passwd";
  // The file must differ from an acceptable one in its owner alone. /etc/passwd is an absolute
  // path to a regular file of root, which serves an ordinary user; root needs a file given away to
  // another id.
  if (getuid() == 0) {
    foreign = dir_ + "/foreign.AppImage";
    g_file_set_contents(foreign.c_str(), "x", -1, nullptr);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* what;
    std::optional<std::string> appImage;
    std::optional<std::string> appDir;
    bool trusted;
  };
  // Each refused case changes one of the two variables and keeps the other valid. Cutting the last
  // letter off the program's directory leaves a text prefix that is not a parent folder, so a bare
  // prefix comparison would wrongly match.
  const Case cases[] = {
      {"inside its image", app_image_, program_dir, true},
      {"image dir with a trailing slash", app_image_, program_dir + "/", true},
      {"no APPDIR", app_image_, std::nullopt, false},
      {"empty APPDIR", app_image_, "", false},
      {"program outside APPDIR", app_image_, dir_, false},
      {"APPDIR a name prefix of the program's", app_image_, program_dir.substr(0, program_dir.size() - 1), false},
      {"APPDIR the root", app_image_, "/", false},
      {"APPDIR not a mount point, holding the program", app_image_, not_mounted, false},
      {"APPDIR a link to a folder holding the program", app_image_, folder_link, false},
      {"APPIMAGE a link", link, program_dir, false},
      {"APPIMAGE a directory", folder, program_dir, false},
      {"APPIMAGE missing", dir_ + "/gone.AppImage", program_dir, false},
      {"APPIMAGE relative", "Korvel Proxy.AppImage", program_dir, false},
      {"APPIMAGE another user's", foreign, program_dir, false},
      {"no APPIMAGE", std::nullopt, program_dir, false},
  };
  for (const Case& c : cases) {
    // An absent optional removes the variable and an empty string sets it to nothing; the two are
    // separate cases for APPDIR.
    if (c.appImage) g_setenv("APPIMAGE", c.appImage->c_str(), TRUE); else g_unsetenv("APPIMAGE");
    if (c.appDir) g_setenv("APPDIR", c.appDir->c_str(), TRUE); else g_unsetenv("APPDIR");
    // An accepted path must come back unchanged, not resolved or normalised.
    EXPECT_EQ(linuxAppImage(), c.trusted ? c.appImage : std::nullopt) << c.what;
  }
  g_rmdir(folder.c_str());
}

// A mount that is not FUSE holds no image of ours, even with the program
// inside it: the probe runs from a tmpfs in a private mount namespace, and
// from the FUSE mount as the control.
TEST_F(UpdateTest, AppImageIsNotTrustedFromAMountThatIsNotFuse) {
  // A trial run: creating a mount namespace needs privileges that many build environments
  // withhold, so failure here skips the test.
  if (RunCommand({"unshare", "--mount", "true"}).status != 0) {
    GTEST_SKIP() << "cannot create a private mount namespace (unshare --mount)";
  }
  // The probe lies beside the test program, inside the FUSE mount. It prints the accepted AppImage
  // path, or "none", followed by a newline.
  const std::string probe = ProgramDir() + "/" + KORVEL_APPIMAGE_PROBE_NAME;
  g_setenv("APPIMAGE", app_image_.c_str(), TRUE);
  g_setenv("APPDIR", ProgramDir().c_str(), TRUE);
  // Proves first that the probe accepts this environment from the FUSE mount. Otherwise "none"
  // from the tmpfs could have some other cause.
  CommandResult control = RunCommand({probe});
  EXPECT_EQ(control.status, 0);
  EXPECT_EQ(control.out, app_image_ + "\n");

  const std::string mount = dir_ + "/tmpfs image";
  g_mkdir(mount.c_str(), 0700);
  g_setenv("APPDIR", mount.c_str(), TRUE);
  // With sh -c the arguments after the script become $0 and $1, here the mount folder and the
  // probe. Passing them this way keeps the blank in the folder's name intact. The copy puts the
  // program inside APPDIR on a real mount point, so the filesystem type is what differs, and exec
  // makes the probe's exit code the command's.
  CommandResult tmpfs = RunCommand({"unshare", "--mount", "sh", "-c",
                                    "mount -t tmpfs tmpfs \"$0\" && cp \"$1\" \"$0/probe\" && exec \"$0/probe\"",
                                    mount, probe});
  EXPECT_EQ(tmpfs.status, 0) << tmpfs.out;
  EXPECT_EQ(tmpfs.out, "none\n");
  // The tmpfs and the copied probe existed only in the child's namespace, so the folder is empty
  // here and can be removed. The fixture's clean-up would not remove it.
  g_rmdir(mount.c_str());
}

TEST_F(UpdateTest, TemporaryNameKeepsOnlySafeCharacters) {
  // Slashes, the blank and the plus each become one underscore, while dots stay. Without a slash
  // the ".." is just part of a file name, so the staged file remains in the AppImage's own
  // directory.
  EXPECT_EQ(RelayAppUpdateService::_temporaryPath("/opt/apps/K.AppImage", "1.2/../3 beta+x"),
            "/opt/apps/.KorvelProxy-1.2_.._3_beta_x.AppImage.download");
}

// The new file is a stand-in program that records how it was started.
TEST_F(UpdateTest, VerifiedDownloadReplacesTheAppImageAndStartsIt) {
  std::string marker = dir_ + "/started";
  // When run, the script writes its argument count and its own path to the marker. The exit line
  // keeps the shell from reading on into the 200000 padding characters, which make the download
  // large enough for several progress reports.
  std::string body = "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$0\" > '" + marker + "'\nexit 0\n";
  body += std::string(200000, '#');
  // Covers a redirect to a path on the same server and one to a full address, with two different
  // status codes. The recorded hits must show all three steps in order.
  downloads_.routes["/a"] = {302, "", false, "/b"};
  downloads_.routes["/b"] = {307, "", false, downloads_.base() + "/c"};
  downloads_.routes["/c"] = {200, body};
  auto service = MakeService("", /*realStart=*/true);
  AppUpdate update = Offer("/a", body, static_cast<int64_t>(body.size()));
  // The version is not covered by the signature, so it can be changed after signing. Its plus and
  // slash must appear as underscores in the staged file's name.
  update.version = "v2.0.0+beta/1";

  std::optional<AppError> e = Install(*service, update);
  ASSERT_FALSE(e) << e->what();
  EXPECT_EQ(downloads_.hits, (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_EQ(downloads_.accepts.back(), "application/octet-stream");
  // beforeRestart ran once, after verification, with the old file in place.
  EXPECT_EQ(before_restart_, 1);
  EXPECT_EQ(app_image_at_restart_, "old version");
  EXPECT_EQ(staged_at_restart_,
            (std::vector<std::string>{".KorvelProxy-v2.0.0_beta_1.AppImage.download", "Korvel Proxy.AppImage"}));
  EXPECT_EQ(ReadFile(app_image_), body);
  struct stat st {};
  // The new file must be executable by its owner, group and others, or the restart could not run
  // it. The staged name must be gone as well, as the listing below shows.
  ASSERT_EQ(g_stat(app_image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"Korvel Proxy.AppImage"}));
  EXPECT_EQ(ended_, 1);

  // Each report must carry a value, no value may fall below the one before, and the series must
  // end at exactly 1.0.
  ASSERT_GE(progress_.size(), 3u);
  for (size_t i = 1; i < progress_.size(); ++i) {
    ASSERT_TRUE(progress_[i] && progress_[i - 1]);
    EXPECT_GE(*progress_[i], *progress_[i - 1]);
  }
  EXPECT_LT(*progress_.front(), 1.0);
  EXPECT_EQ(progress_.back(), 1.0);

  // The detached shell waits two seconds, then runs the new file by itself.
  gint64 deadline = g_get_monotonic_time() + 8 * G_USEC_PER_SEC;
  while (!g_file_test(marker.c_str(), G_FILE_TEST_EXISTS) && g_get_monotonic_time() < deadline) g_usleep(50000);
  // The shell creates the marker when it opens the redirection, before printf has written to it.
  // This short pause lets the text arrive before it is read.
  g_usleep(100000);
  // No arguments were passed, and the path came through whole despite the blank in it.
  EXPECT_EQ(ReadFile(marker), "0|" + app_image_);
}

// The signature covers only the digest: a signed old build could come back
// under a new number, so the version itself must be newer, and a size must
// bound the download.
TEST_F(UpdateTest, OffersWithoutASizeOrNotNewerAreRefusedBeforeAnyDownload) {
  std::string body(150000, 'z');
  downloads_.routes["/f"] = {200, body, /*chunked=*/true};
  struct Case {
    const char* what;
    std::string version;
    int64_t size;
    std::string message;
  };
  // These offers are built directly and do not pass through fromJson, so the refusals show that
  // the installation repeats the size check and the version comparison itself.
  const Case cases[] = {
      {"no size", "2.0.0", 0, "The relay returned invalid update data."},
      {"over 512 MiB", "2.0.0", 512LL * 1024 * 1024 + 1, "The relay returned invalid update data."},
      {"same version", "1.3.9", static_cast<int64_t>(body.size()), "The offered update is not newer than this version."},
      {"older version", "v1.2.0", static_cast<int64_t>(body.size()),
       "The offered update is not newer than this version."},
  };
  auto service = MakeService();
  for (const Case& c : cases) {
    AppUpdate u = Offer("/f", body, c.size);
    u.version = c.version;
    std::optional<AppError> e = Install(*service, u);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->message(), c.message) << c.what;
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"Korvel Proxy.AppImage"})) << c.what;
  }
  // An untouched server proves that the refusal came before the request and not after a finished
  // download.
  EXPECT_TRUE(downloads_.hits.empty());
  EXPECT_EQ(ReadFile(app_image_), "old version");
  EXPECT_EQ(before_restart_, 0);
}

TEST_F(UpdateTest, ProgressFollowsTheOfferedSize) {
  std::string body(150000, 'z');
  // With no Content-Length in the answer, the fraction has to come from the size in the offer.
  downloads_.routes["/f"] = {200, body, /*chunked=*/true};
  auto service = MakeService();
  ASSERT_FALSE(Install(*service, Offer("/f", body, static_cast<int64_t>(body.size()))));
  ASSERT_GE(progress_.size(), 3u);
  EXPECT_TRUE(progress_.front() && *progress_.front() > 0.0 && *progress_.front() < 1.0);
  EXPECT_EQ(progress_.back(), 1.0);
  EXPECT_EQ(ReadFile(app_image_), body);
  EXPECT_EQ(started_, std::vector<std::string>{app_image_});
  EXPECT_EQ(ended_, 1);
}

TEST_F(UpdateTest, TheFirstCheckRemovesOnlyOurStaleDownloads) {
  const std::vector<std::string> stale = {".KorvelProxy-1.9.0.AppImage.download", ".KorvelProxy-x_y.AppImage.download"};
  // Each name misses part of the pattern: another prefix, no leading dot, no final ".download", or
  // neither prefix nor full suffix.
  const std::vector<std::string> kept = {".Other-1.0.AppImage.download", "KorvelProxy-1.0.AppImage.download",
                                         ".KorvelProxy-1.0.AppImage", "notes.download"};
  for (const auto& name : stale) g_file_set_contents((dir_ + "/" + name).c_str(), "half", -1, nullptr);
  for (const auto& name : kept) g_file_set_contents((dir_ + "/" + name).c_str(), "theirs", -1, nullptr);
  // A directory and a link by our name are not ours to remove.
  g_mkdir((dir_ + "/.KorvelProxy-dir.AppImage.download").c_str(), 0700);
  // The target is a regular file in the same folder, so a test that followed links would mistake
  // this one for a stale download. It has to survive along with the directory.
  ASSERT_EQ(symlink("notes.download", (dir_ + "/.KorvelProxy-link.AppImage.download").c_str()), 0);

  auto service = MakeService();
  // The clean-up happens as part of a check; the relay's answer, 204 by default, plays no role in
  // what is expected below.
  RunUntilDone(service->checkForUpdate("tok"));
  std::vector<std::string> expected = kept;
  expected.push_back("Korvel Proxy.AppImage");
  expected.push_back(".KorvelProxy-dir.AppImage.download");
  expected.push_back(".KorvelProxy-link.AppImage.download");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir_), expected);
  g_rmdir((dir_ + "/.KorvelProxy-dir.AppImage.download").c_str());
}

TEST_F(UpdateTest, OversizedSlowAndRedirectedCheckAnswersFail) {
  // Left open inside the release notes, so each case can add as much text as it needs and then
  // close the string and the object.
  std::string offer = R"({"version": "2.0.0", "download_url": "https://example.com/k.AppImage", "sha256": ")" +
                      std::string(64, 'b') + R"(", "signature": ")" + std::string(86, 'A') +
                      R"(==", "size_bytes": 5, "release_notes": ")";
  struct Case {
    const char* what;
    CannedResponse answer;
    std::string message;
  };
  // The notes alone fill 1 MiB, so the fields before them push the answer over the cap. The
  // trickled answer is valid JSON and must fail on the 800 ms total. A check treats a redirect as
  // a failed status, unlike a download, which follows it.
  const Case cases[] = {
      {"over the cap", {200, offer + std::string(1024 * 1024, 'n') + "\"}"}, "The relay's answer was larger than 1 MiB."},
      {"trickling", {200, offer + "\"}", 0, {}, /*trickle_ms=*/100}, "The relay's answer took longer than 0.8 seconds."},
      {"redirect", {302, "", 0, {{"Location", relay_.base_url() + "/v2"}}}, "HttpException: Update check returned 302."},
  };
  auto service = MakeService();
  for (const Case& c : cases) {
    check_answer_ = c.answer;
    try {
      RunUntilDone(service->checkForUpdate("tok"));
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.DisplayText(), c.message) << c.what;
    }
  }
  // One request for each case: a followed redirect would have added a fourth.
  EXPECT_EQ(relay_.requests().size(), 3u) << "a redirect was followed";
}

TEST_F(UpdateTest, FailedDownloadsLeaveNothingBehindAndKeepTheAppRunning) {
  // Speaks plain HTTP and answers 200 to whatever arrives, so if the insecure hop were followed it
  // would be recorded here.
  TestHttpServer plain([](const RecordedRequest&) { return CannedResponse{200, "x"}; });
  testing::TestPki stranger = testing::MakeTestPki({"localhost"}, {"127.0.0.1"});
  DownloadServer untrusted(stranger.server_cert_pem, stranger.server_key_pem);
  std::string body(70000, 'q');
  untrusted.routes["/f"] = {200, body};
  downloads_.routes["/f"] = {200, body};
  downloads_.routes["/chunked"] = {200, body, true};
  // The insecure address comes second in the chain, which shows that each hop is checked and not
  // just the first redirect.
  downloads_.routes["/insecure"] = {302, "", false, "/hop"};
  downloads_.routes["/hop"] = {301, "", false, plain.base_url() + "/f"};
  downloads_.routes["/loop"] = {302, "", false, "/loop"};
  downloads_.routes["/gone"] = {410, "gone"};
  downloads_.routes["/long"] = {200, body + body, true};
  downloads_.routes["/hostless"] = {302, "", false, "https:///update.bin"};
  const int64_t size = static_cast<int64_t>(body.size());

  struct Case {
    const char* what;
    std::function<AppUpdate()> offer;
    std::string message;
  };
  // The offers are made by functions because several of them need to adjust the result. The two
  // size cases differ in how the mismatch shows: /f announces 70000 bytes against an offer of
  // 70001, while /chunked announces nothing and overruns 69999. /long sends 140000 bytes for an
  // offer of 70000.
  const Case cases[] = {
      {"insecure redirect", [&] { return Offer("/insecure", body, size); },
       "The update download redirected to an insecure address."},
      {"redirect without a host", [&] { return Offer("/hostless", body, size); },
       "The update download redirected to an address without a host."},
      {"offer without a host",
       [&] {
         AppUpdate u = Offer("/f", body, size);
         u.downloadUrl = "https://:443/f";
         return u;
       },
       "The relay returned invalid update data."},
      {"status", [&] { return Offer("/gone", body, size); }, "Update download returned 410."},
      {"redirect loop", [&] { return Offer("/loop", body, size); }, "The update download redirected too many times."},
      {"size too large", [&] { return Offer("/f", body, static_cast<int64_t>(body.size()) + 1); },
       "The update download size did not match."},
      {"size too small", [&] { return Offer("/chunked", body, static_cast<int64_t>(body.size()) - 1); },
       "The update download size did not match."},
      {"longer than its size", [&] { return Offer("/long", body, size); }, "The update download size did not match."},
      {"digest",
       [&] {
         AppUpdate u = Offer("/f", body, size);
         // A well-formed digest of different contents, so the format rules pass and the comparison
         // with the downloaded bytes has to fail.
         u.sha256 = Hex(RawSha256(body + "x"));
         return u;
       },
       "The update failed SHA-256 verification and was not opened."},
      {"signature over the hex text",
       [&] {
         AppUpdate u = Offer("/f", body, size);
         // Signs the 64 hex characters instead of the 32 bytes they stand for. The key is right,
         // so this pins down which form of the digest the signature covers.
         u.signature = key_.SignBase64(Hex(RawSha256(body)));
         return u;
       },
       "The update publisher signature is invalid and was not opened."},
      {"signature by another key",
       [&] {
         SigningKey other;
         AppUpdate u = Offer("/f", body, size);
         u.signature = other.SignBase64(RawSha256(body));
         return u;
       },
       "The update publisher signature is invalid and was not opened."},
      {"untrusted server",
       [&] {
         AppUpdate u = Offer("/f", body, size);
         // The digest, size and signature are all correct; the server's certificate comes from a
         // CA the service was not given. The expected message is empty because the TLS error's
         // wording is not pinned.
         u.downloadUrl = untrusted.base() + "/f";
         return u;
       },
       ""},
  };
  // One service handles all cases in turn, so a failed installation must also leave it able to run
  // the next.
  auto service = MakeService();
  for (const Case& c : cases) {
    before_restart_ = 0;
    std::optional<AppError> e = Install(*service, c.offer());
    ASSERT_TRUE(e) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(e->message(), c.message) << c.what;
    }
    EXPECT_EQ(before_restart_, 0) << c.what;
    // After each failure the staged file must be gone and the old AppImage unchanged.
    EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"Korvel Proxy.AppImage"})) << c.what;
    EXPECT_EQ(ReadFile(app_image_), "old version") << c.what;
  }
  EXPECT_TRUE(plain.requests().empty()) << "an insecure hop was contacted";
  EXPECT_TRUE(untrusted.hits.empty());
  EXPECT_TRUE(started_.empty());
  EXPECT_EQ(ended_, 0);
}

// A server that trickles the file cannot hold the download for hours: the
// whole of it may take a fixed allowance plus the offer's size at a floor
// rate. The same trickle within that time installs.
TEST_F(UpdateTest, ATrickledDownloadEndsAtADeadlineSetByItsSize) {
  const std::string body(40, 't');
  // Given a certificate, the test server speaks HTTPS, which a download address requires. The
  // callback holds body by reference, so body has to be declared before the server.
  TestHttpServer trickle([&](const RecordedRequest&) { return CannedResponse{200, body, 0, {}, /*trickle_ms=*/25}; },
                         pki_.server_cert_pem, pki_.server_key_pem);
  struct Case {
    const char* what;
    int64_t floorBytesPerSecond;
    std::optional<std::string> message;
  };
  // In the first case the limit is 200 ms plus 40 / 400 s, together 300 ms, well short of the
  // one-second trickle. In the second it is 200 ms plus 40 / 5 s, or 8.2 seconds, which leaves
  // ample room.
  const Case cases[] = {
      // 40 bytes at 400 B/s: 100 ms beside the allowance; the trickle takes a second.
      {"too slow for its size", 400, "The update download took longer than 0.3 seconds."},
      {"within the deadline", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    // Built by hand because MakeService offers no way to set the allowance or the floor rate.
    RelayAppUpdateService::Options options;
    options.updatePublicKey = key_.PublicBase64();
    options.downloadHeadTimeout = milliseconds(2000);
    options.downloadAllowance = milliseconds(200);
    options.downloadFloorBytesPerSecond = c.floorBytesPerSecond;
    options.endApp = [this] { ++ended_; };
    options.startApp = [this](const std::string& path) { started_.push_back(path); };
    RelayAppUpdateService service(relay_.base_url(), std::make_shared<MemoryAssetBundle>(pki_.ca_pem),
                                  [this]() -> Task<std::string> { co_return installed_; }, options);
    AppUpdate update = Offer("/f", body, static_cast<int64_t>(body.size()));
    // Just the address changes; the digest and signature already match the trickled body.
    update.downloadUrl = trickle.base_url() + "/f";
    std::optional<AppError> e = Install(service, update);
    if (c.message) {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e->kind(), ErrorKind::kTimeout) << c.what;
      EXPECT_EQ(e->message(), *c.message) << c.what;
      EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"Korvel Proxy.AppImage"})) << c.what;
      EXPECT_EQ(ReadFile(app_image_), "old version") << c.what;
      EXPECT_EQ(before_restart_, 0) << c.what;
    } else {
      EXPECT_FALSE(e) << c.what << ": " << e->what();
      EXPECT_EQ(ReadFile(app_image_), body) << c.what;
    }
  }
  // The product's figures: a large image on a slow line still has hours,
  // not forever.
  RelayAppUpdateService::Options product;
  // 512 MiB at 32 KiB per second is 536870912 / 32768 = 16384 seconds. With the five-minute
  // allowance the limit comes to 16684 seconds, a little over four and a half hours.
  EXPECT_EQ(RelayAppUpdateService::_downloadDeadline(RelayAppUpdateService::kMaxUpdateSize, product),
            std::chrono::minutes(5) + std::chrono::seconds(16384));
}

TEST_F(UpdateTest, ATamperedByteAnywhereStopsTheUpdate) {
  std::string body(100000, 'k');
  // A repeating run of 23 letters, so the contents vary along the file instead of being one
  // repeated byte.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  auto service = MakeService();
  // The first byte, the one at 50000 and the last at 99999, so that a digest missing either end of
  // the file would be noticed.
  for (size_t at : {size_t{0}, body.size() / 2, body.size() - 1}) {
    std::string tampered = body;
    // Flipping the lowest bit changes the byte whatever its value and keeps the length, so the
    // size check passes and the digest or the signature has to catch it.
    tampered[at] ^= 0x01;
    downloads_.routes["/f"] = {200, tampered};
    // The offer as published, and an offer whose digest was changed to match.
    AppUpdate published = Offer("/f", body, static_cast<int64_t>(body.size()));
    // With the digest replaced, the download matches its offer, but the signature still covers the
    // original digest. The published offer thus fails at the digest and this one at the signature,
    // both as kFormat.
    AppUpdate rehashed = published;
    rehashed.sha256 = Hex(RawSha256(tampered));
    for (const AppUpdate& u : {published, rehashed}) {
      std::optional<AppError> e = Install(*service, u);
      ASSERT_TRUE(e) << "byte " << at;
      EXPECT_EQ(e->kind(), ErrorKind::kFormat);
      EXPECT_EQ(ReadFile(app_image_), "old version");
      EXPECT_EQ(ListDir(dir_), (std::vector<std::string>{"Korvel Proxy.AppImage"}));
    }
  }
  // Checked once after all six attempts: none of them got as far as the restart callback.
  EXPECT_EQ(before_restart_, 0);
  EXPECT_EQ(ended_, 0);
}

}  // namespace
}  // namespace korvel::app
