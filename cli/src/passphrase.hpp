#pragma once
// Where vesk reads passphrases and PINs: a prompt on the terminal without
// echo, the first line of a file (--passphrase-file) or of a descriptor
// (--passphrase-fd). Never an argument, which every user can read in ps.
//
// A file or descriptor is read once, on the first request, one byte at a
// time so that no stdio buffer keeps a copy and nothing past the first line
// is consumed; every later request gets the same passphrase. The terminal
// asks each time, naming the form that needs it.

#include <string>
#include <string_view>

#include "vesk_file/user_identity.hpp"

namespace vesk::cli {

inline constexpr std::string_view kNoTerminal =
    "Sem terminal para pedir a senha; use --passphrase-file ou --passphrase-fd";
inline constexpr std::string_view kPassphraseUnreadable = "Não foi possível ler a senha de ";
inline constexpr std::string_view kPassphraseTooLong = "Senha longa demais em ";

// The longest passphrase taken, in bytes.
inline constexpr std::size_t kMaxPassphrase = 4096;

// A prompt on the controlling terminal (`tty`, /dev/tty unless a test gives
// another), echo off while the line is typed.
class TerminalPassphrase final : public identities::PassphraseSource {
public:
    explicit TerminalPassphrase(std::string tty = "/dev/tty") : tty_(std::move(tty)) {}
    Result<SecretBytes> passphrase(std::string_view form) override;

private:
    std::string tty_;
};

// The first line of a file, or of an open descriptor.
class LinePassphrase final : public identities::PassphraseSource {
public:
    static LinePassphrase from_file(std::string path) { return LinePassphrase(std::move(path), -1); }
    static LinePassphrase from_fd(int fd) { return LinePassphrase("descritor " + std::to_string(fd), fd); }
    Result<SecretBytes> passphrase(std::string_view form) override;

private:
    LinePassphrase(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    std::string name_;  // the path, or "descritor N"
    int fd_;            // -1: open name_
    bool read_ = false;
    SecretBytes value_;
};

}  // namespace vesk::cli
