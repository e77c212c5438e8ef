#pragma once
// X.509 certificates: parsed (never validated) for the identity the header
// records and for their RSA public key.

#include <memory>

#include "vesk_file/ciphers/rsa.hpp"
#include "vesk_file/header/fields/cert_serial.hpp"
#include "vesk_file/header/fields/coded.hpp"
#include "vesk_file/util/bytes.hpp"
#include "vesk_file/util/result.hpp"

namespace vesk::cert {

// What read_x509 reads of the certificate (cert/x509_der.hpp).
struct X509Fields;

class Certificate {
public:
    // One DER certificate from the first PEM block of `pem` (lenient framing,
    // any label), DER at every level (read_x509). "error decoding PEM data: ...",
    // "error when decoding ASN.1 data: ...", or a refusal of serials longer
    // than 32 octets, which the header cannot represent.
    static Result<Certificate> load(ByteView pem);

    // The serial's last 16 octets (right-aligned in 32) as 32 upper-case hex digits.
    header::CertSerial serial() const;
    // The authority code from the issuer's first common name; Unknown(0) when
    // nothing is recognised.
    header::CertIssuer issuer() const;
    // Rsa1024 or Rsa2048, or the reason the key is not supported.
    Result<header::AsymmetricKeyAlgo> key_type() const;
    // The RSA public key of the subject public key info.
    Result<ciphers::RsaPublic> rsa_pub_key() const;

    Certificate(Certificate&&) noexcept;
    Certificate& operator=(Certificate&&) noexcept;
    ~Certificate();

private:
    friend Result<struct LoadedCert> load_cert_and_key(ByteView pem);
    Certificate(std::unique_ptr<const Bytes> der, std::unique_ptr<const X509Fields> fields) noexcept;
    // The RSA public key when the algorithm is a supported one; the key type's
    // message otherwise.
    Result<ciphers::RsaPublic> supported_rsa_key() const;
    // The decoded bytes, behind a pointer so that the views of fields_ into
    // them stay valid when the certificate moves.
    std::unique_ptr<const Bytes> der_;
    std::unique_ptr<const X509Fields> fields_;
};

struct LoadedCert {
    Certificate certificate;
    header::AsymmetricKeyAlgo key_type;
    ciphers::RsaPublic public_key;
};

// Everything that can go wrong with a certificate is reported here:
// "Certificado inválido: ..." or "Falha no tipo da chave do certificado: ...".
Result<LoadedCert> load_cert_and_key(ByteView pem);

}  // namespace vesk::cert
