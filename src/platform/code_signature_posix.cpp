// POSIX signature check: an appended CMS signature, verified with OpenSSL against its default
// verify paths.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/code_signature.hpp"
#include "platform/system_text.hpp"

namespace corvel::platform {
namespace {

// struct module_signature: algo, hash, id_type, signer_len, key_id_len, pad[3], be32 sig_len.
constexpr std::size_t kRecordSize = 12;
constexpr unsigned char kIdTypePkcs7 = 2;

// The newest OpenSSL reason on this thread's error queue, or `fallback`; empties the queue.
std::string openssl_reason(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0)
    last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

struct Deleter {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// The file's bytes, mapped read-only for as long as the check runs.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"cannot open the file: " + system_text(errno)};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      int error_number = errno;
      ::close(fd);
      return Error{"cannot read the file: " + system_text(error_number)};
    }
    if (!S_ISREG(info.st_mode)) {
      ::close(fd);
      return Error{"not a regular file"};
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    if (file.size_ > 0) {
      void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        int error_number = errno;
        ::close(fd);
        return Error{"cannot read the file: " + system_text(error_number)};
      }
      file.data_ = static_cast<const unsigned char*>(data);
    }
    ::close(fd);
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }

  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct AppendedSignature {
  std::size_t content_size = 0;  // the signed bytes are the file's first `content_size` bytes
  const unsigned char* der = nullptr;
  std::size_t der_size = 0;
};

Result<AppendedSignature> find_signature(const MappedFile& file) {
  const std::size_t marker_size = kAppendedSignatureMarker.size();
  if (file.size() < kRecordSize + marker_size ||
      std::memcmp(file.data() + file.size() - marker_size, kAppendedSignatureMarker.data(), marker_size) != 0) {
    return Error{"no signature appended"};
  }
  const unsigned char* record = file.data() + file.size() - marker_size - kRecordSize;
  // algo, hash, signer_len, key_id_len and the padding are unused with PKCS#7 and must be 0.
  const bool zero_fields = record[0] == 0 && record[1] == 0 && record[3] == 0 && record[4] == 0 && record[5] == 0 &&
                           record[6] == 0 && record[7] == 0;
  if (record[2] != kIdTypePkcs7 || !zero_fields) return Error{"the signature record is not a PKCS#7 one"};
  const std::size_t der_size = (std::size_t{record[8]} << 24) | (std::size_t{record[9]} << 16) |
                               (std::size_t{record[10]} << 8) | std::size_t{record[11]};
  const std::size_t room = file.size() - marker_size - kRecordSize;
  if (der_size == 0 || der_size > room) return Error{"the signature's length does not fit the file"};
  AppendedSignature signature;
  signature.content_size = room - der_size;
  signature.der = file.data() + signature.content_size;
  signature.der_size = der_size;
  return signature;
}

bool allows_code_signing(X509* cert) {
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) return true;  // no limit stated
  return (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) != 0;
}

Status check_signer_certificate(X509* signer, X509_STORE* store, STACK_OF(X509) * carried) {
  // The signer must be named for code signing explicitly: a certificate without the extension would
  // be good for anything, and one for TLS servers or mail must not sign programs.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return Error{"the signer's certificate is not for code signing"};
  }
  if ((X509_get_extension_flags(signer) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) == 0) {
    return Error{"the signer's certificate does not allow digital signatures"};
  }

  Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, signer, carried) != 1)
    return Error{"cannot verify the certificate chain: " + openssl_reason("out of memory")};
  // The code-signing usage is checked here and below; OpenSSL's S/MIME purpose, which the CMS
  // functions would apply, refuses code-signing certificates.
  if (X509_verify_cert(context.get()) != 1) {
    int error = X509_STORE_CTX_get_error(context.get());
    ERR_clear_error();
    return Error{std::string("the signer is not trusted: ") + X509_verify_cert_error_string(error)};
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    if (!allows_code_signing(sk_X509_value(chain, i)))
      return Error{"a certificate authority in the chain is not allowed to certify code signing"};
  }
  return Ok{};
}

Status verify_appended(const MappedFile& file) {
  auto signature = find_signature(file);
  if (!signature) return Error{signature.error()};
  if (signature->content_size > static_cast<std::size_t>(INT_MAX)) return Error{"the signed part is too large"};

  const unsigned char* cursor = signature->der;
  Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature->der_size)));
  if (!cms) return Error{"the signature is malformed: " + openssl_reason("not DER")};
  if (cursor != signature->der + signature->der_size) return Error{"the signature is malformed: trailing bytes"};
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
    return Error{"the signature is not a detached CMS signature"};
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return Error{"the signature does not have exactly one signer"};

  Owned<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1)
    return Error{"cannot load the trust store: " + openssl_reason("out of memory")};

  Owned<BIO> content(BIO_new_mem_buf(file.data(), static_cast<int>(signature->content_size)));
  if (!content) return Error{"out of memory"};
  // The chain is verified below with the code-signing rules; here the signature over the bytes.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
    return Error{"the signature does not match the file: " + openssl_reason("verification failed")};

  Owned<STACK_OF(X509)> carried(CMS_get1_certs(cms.get()));
  STACK_OF(X509)* signer_certs = CMS_get0_signers(cms.get());
  if (signer_certs == nullptr || sk_X509_num(signer_certs) != 1) {
    sk_X509_free(signer_certs);
    return Error{"the signer's certificate is missing"};
  }
  Status checked = check_signer_certificate(sk_X509_value(signer_certs, 0), store.get(), carried.get());
  sk_X509_free(signer_certs);
  return checked;
}

}  // namespace

Status verify_code_signature(const std::filesystem::path& path) {
  ERR_clear_error();
  auto file = MappedFile::open(path);
  if (!file) return Error{file.error()};
  Status result = verify_appended(*file);
  ERR_clear_error();
  return result;
}

}  // namespace corvel::platform
