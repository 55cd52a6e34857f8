/*
 * Makes the TLS context for the wss listener and serves one connection over it. MakeTls runs once
 * per listener, turning the key and certificate from SelfSigned into a server context and giving
 * the certificate back for clients to trust. ServeTls then does the handshake for each socket and
 * passes the encrypted stream to the same ServeConnection that plain sockets use.
 */
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/testkit/fake_app_server_ws_internal.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace base::testkit::ws_internal {

// Compiled in fake_app_server_wss_io.cpp: the stream's asynchronous reads and writes
// over TLS are half of what this listener costs to compile.
extern template class WsLineIO<beast::ssl_stream<tcp::socket&>>;

namespace {

namespace ssl = boost::asio::ssl;

struct Pem {
  std::string cert, key;
};

// A P-256 key and a one-day self-signed certificate for 127.0.0.1.
Pem SelfSigned() {
  Pem out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extension
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts a minute in the past, so a clock that reads slightly earlier still accepts the
  // certificate; 86400 seconds is one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate needs.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // Clients that check an IP address look for it in this extension as an IP entry, not as a DNS
  // name.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so signing has to come last.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  out.cert.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // With no cipher given the key is written unencrypted, which lets MakeTls load it without a
  // password callback.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

struct TlsContext {
  ssl::context ctx{ssl::context::tls_server};
};

std::shared_ptr<TlsContext> MakeTls(std::string& certificate_pem) {
  Pem pem = SelfSigned();
  auto tls = std::make_shared<TlsContext>();
  // These overloads throw when the PEM text cannot be used, so a context that is returned has both
  // parts loaded.
  tls->ctx.use_certificate_chain(asio::buffer(pem.cert));
  tls->ctx.use_private_key(asio::buffer(pem.key), ssl::context::pem);
  certificate_pem = pem.cert;
  return tls;
}

void ServeTls(tcp::socket& sock, asio::io_context& ioc, TlsContext& tls, FakeAppServer& server,
              const std::string& token) {
  websocket::stream<beast::ssl_stream<tcp::socket&>> ws(sock, tls.ctx);
  beast::error_code ec;
  ws.next_layer().handshake(ssl::stream_base::server, ec);
  // The raw socket goes along with ws because ServeConnection shuts it down directly at the end.
  // After a failed handshake there is nothing to serve, and the caller still owns the socket.
  if (!ec) ServeConnection(ws, sock, ioc, server, token);
}

}  // namespace base::testkit::ws_internal
