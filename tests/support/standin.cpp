#include "support/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zindle::testing {

namespace {

// ------------------------------------------------------------------ PKI

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

CertPtr NewCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  Check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

CertPtr CertFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "PEM_read_bio_X509");
  return cert;
}

KeyPtr KeyFromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "PEM_read_bio_PrivateKey");
  return key;
}

std::unique_ptr<httplib::Server> MakeServer(const PemPair& tls) {
  if (tls.cert.empty()) return std::make_unique<httplib::Server>();
  CertPtr cert = CertFromPem(tls.cert);
  KeyPtr key = KeyFromPem(tls.key);
  // The server's TLS context takes its own references to both.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  Check(server->is_valid(), "SSLServer");
  return server;
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& dnsNames) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  Check(caKey != nullptr, "EVP_EC_gen");
  CertPtr ca = NewCert(caKey.get(), "zindle test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign (CA)");

  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  CertPtr cert = NewCert(key.get(), dnsNames.empty() ? "localhost" : dnsNames.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& name : dnsNames) san += "DNS:" + name + ",";
  san += "IP:127.0.0.1";
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "X509_sign (server)");

  return TestPKI{{ToPem(ca.get()), ToPem(caKey.get())}, {ToPem(cert.get()), ToPem(key.get())}};
}

// ------------------------------------------------------------------ StandIn

std::string ReceivedRequest::header(const std::string& name, const std::string& absent) const {
  auto it = headers.find(name);
  return it == headers.end() ? absent : it->second;
}

StandIn::StandIn(StandInOptions options)
    : server_(MakeServer(options.tls)), tls_(!options.tls.cert.empty()) {
  std::size_t threads = options.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Accepted sockets inherit TCP_NODELAY from the listening one. Without
  // it httplib's separate writes of head and body meet the client's delayed
  // acknowledgement and every answer takes 40 ms.
  server_->set_socket_options([this](socket_t sock) {
    listening_ = sock;
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // Keep connections open as long as a test runs, so reuse is visible.
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(30);
  // Recorded once the request is whole (its body read) and before the
  // answer goes out, so a client that has its answer finds the record.
  const bool closeAfterEachAnswer = options.closeAfterEachAnswer;
  server_->set_post_routing_handler(
      [this, closeAfterEachAnswer](const httplib::Request& req, httplib::Response& res) {
        if (closeAfterEachAnswer) res.set_header("Connection", "close");
        ReceivedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.headers = req.headers;
        r.body = req.body;
        r.remoteAddr = req.remote_addr;
        r.remotePort = req.remote_port;
        if (std::size_t q = req.target.find('?'); q != std::string::npos) {
          r.query = req.target.substr(q + 1);
        }
        std::lock_guard lock(mu_);
        clientPorts_.insert(req.remote_port);
        requests_.push_back(std::move(r));
      });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind 127.0.0.1");
  // httplib listens with a backlog of 5. A burst of connections beyond it
  // has its handshakes dropped and retried seconds later, which on a busy
  // machine outlasts a client's connect time-out; listening again widens
  // the queue of the same socket.
  if (listening_ >= 0) listen(listening_, SOMAXCONN);
}

StandIn::~StandIn() {
  Stop();
}

void StandIn::Stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void StandIn::Start() {
  // The socket is already listening, so requests made right after this
  // call wait in the backlog until the loop accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop() does nothing until the loop runs, so a stand-in that
  // is destroyed at once would otherwise leave its thread in accept().
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string StandIn::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> StandIn::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t StandIn::connectionCount() const {
  std::lock_guard lock(mu_);
  return clientPorts_.size();
}

// ------------------------------------------------------------------ RawServer

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("raw server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    throw std::runtime_error("raw server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  Stop();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  close(listenFd_);
}

void RawServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

bool RawServer::WaitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return stopped_.wait_for(lock, limit, [this] { return stopping_.load(); });
}

bool RawServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      // Read the request head (bounded), polling so that Stop ends a wait
      // for a client that sends nothing.
      std::string head;
      char buf[4096];
      while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (!stopping_) handler_(fd, head, *this);
      close(fd);
    });
  }
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

FullBacklogPort::FullBacklogPort() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 holds one connection; the filler takes it, and the
  // kernel then drops every further connection request unanswered.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listenFd_, 0) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("full backlog: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  fillerFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fillerFd_ < 0 || connect(fillerFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("full backlog: cannot fill the queue");
  }
}

FullBacklogPort::~FullBacklogPort() {
  if (fillerFd_ >= 0) close(fillerFd_);
  if (listenFd_ >= 0) close(listenFd_);
}

}  // namespace zindle::testing
