#include "inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command.hpp"
#include "files.hpp"
#include "hex.hpp"
#include "names.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "vesk_file/actions.hpp"
#include "vesk_file/header.hpp"

namespace vesk::cli {
namespace {

using header::Header;
using Json = nlohmann::ordered_json;

// What a protected file holds before its payload, and the payload's size.
struct Inspected {
    Header header;
    std::uint64_t payload_size = 0;
};

// Reads the header, and only the header, of `path` (all of standard input for "-").
std::expected<Inspected, FileError> read_header(const std::string& path) {
    Bytes head;
    std::uint64_t size = 0;
    if (path == "-") {
        RawBuffer buffer;
        auto all = read_input(path, buffer);
        if (!all) return std::unexpected(all.error());
        const ByteView bytes = *all;
        size = bytes.size();
        head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(bytes.size(), header::layout::kSize)));
    } else {
        const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return fail(os_error("cannot open"));
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return fail(os_error("cannot stat"));
        if (S_ISDIR(st.st_mode)) return fail("is a directory");
        head.resize(header::layout::kSize);
        std::size_t filled = 0;
        while (filled < head.size()) {
            const ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(os_error("cannot read"));
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        head.resize(filled);
        size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : filled;
    }
    InputCursor cursor(std::move(head));
    auto parsed = Header::read_from_file(cursor);
    // The same words the restore action gives for a file too short.
    if (!parsed) {
        auto failed = fail(actions::msg::kReadHeader, parsed.error()).error();
        return std::unexpected(FileError(std::move(failed.message), hint_for(failed)));
    }
    return Inspected{*parsed, size - header::layout::kSize};
}

// The header records no encoder, so a file cannot say how to decode it.
constexpr const char* kEncoderNotRecorded =
    "not recorded: restore reads it off the content (--encoder auto), or is told";

// The fields that hold the same value in every protected file: where one of
// them holds another, the file is something else. Empty when none does.
std::string not_protected(const Header& h) {
    const Header blank;
    const bool off[] = {h.c01_header_length != blank.c01_header_length, h.c02 != blank.c02,
                        h.c03_error_code != blank.c03_error_code,
                        h.c05_reserved != blank.c05_reserved, h.c07 != blank.c07,
                        h.c09 != blank.c09};
    constexpr std::size_t kFixed[] = {0, 1, 2, 4, 6, 8};  // C01, C02, C03, C05, C07, C09
    std::string names;
    for (std::size_t i = 0; i < std::size(kFixed); ++i) {
        if (!off[i]) continue;
        if (!names.empty()) names += ", ";
        names += header::kFields[kFixed[i]].name;
    }
    if (names.empty()) return {};
    return "not a protected file (" + names +
           " hold none of the values every protected file has)";
}

// One coded field: its byte, whether it is a known code, and its meaning.
struct Coded {
    std::uint8_t code;
    bool known;
    std::optional<std::string_view> meaning;
};

// The meaning is the label of the field's table; codes without one show none.
template <class T>
Coded coded(T value) {
    const auto* entry = value.entry();
    std::optional<std::string_view> meaning;
    if (entry != nullptr && !entry->label.empty()) meaning = entry->label;
    return {value.to_byte(), entry != nullptr, meaning};
}

// The serial as text when it is printable ASCII, otherwise its bytes in hex.
std::string serial_text(const header::CertSerial& serial) {
    for (const std::uint8_t b : serial.bytes) {
        if (b < 0x20 || b > 0x7E) return "hex " + hex(serial.bytes);
    }
    return {serial.bytes.begin(), serial.bytes.end()};
}

bool all_zero(const header::Block& block) {
    for (const std::uint8_t b : block) {
        if (b != 0) return false;
    }
    return true;
}

// The file's name: "file" is the name as JSON text, where each byte that is
// not part of valid UTF-8 becomes U+FFFD; for such a name, and only then,
// "file_hex" holds its bytes as they are, in hex, so that two names that
// differ only in those bytes stay two names.
Json file_json(const std::string& path) {
    Json j{{"file", path}};
    if (!is_utf8(path)) j["file_hex"] = hex(as_bytes(path));
    return j;
}

// Each type of field in JSON: the table gives the key.
template <class T>
Json field_json(const T& value) {
    const Coded c = coded(value);
    Json j{{"code", c.code}, {"known", c.known}};
    if (c.meaning) j["meaning"] = *c.meaning;
    return j;
}
Json field_json(const header::HeaderLength& length) {
    return {{"value", length.value}, {"standard", length.is_standard()}};
}
Json field_json(const std::optional<std::uint8_t>& reserved) {
    return {{"code", reserved.value_or(0)}, {"present", reserved.has_value()}};
}
Json field_json(const header::CertSerial& serial) {
    const auto value = serial.ascii_value();
    return {{"bytes", hex(serial.bytes)},
            {"value", value ? Json(*value) : Json(nullptr)}};
}
Json field_json(const header::NullableBuffer& key) { return {{"present", key.is_present()}}; }
Json field_json(const header::Buffer& signature) { return {{"all_zero", all_zero(signature.bytes)}}; }

Json to_json(const std::string& path, const Inspected& in) {
    const Header& h = in.header;
    Json fields;
    for (const header::Field& field : header::kFields) {
        std::visit([&](auto member) { fields[std::string(field.key)] = field_json(h.*member); }, field.member);
    }
    const auto check = h.validate();
    const std::optional<std::string> report =
        check ? std::nullopt : std::optional<std::string>(check.error());
    Json j = file_json(path);
    j.update(Json{{"header", std::move(fields)},
            {"valid", !report.has_value()},
            {"validation", report ? Json(*report) : Json(nullptr)},
            {"payload_size", in.payload_size},
            {"encoder_recorded", false}});
    j["protected_file"] = not_protected(h).empty();
    return j;
}

// Each type of field as text, after the field's name and label.
template <class T>
void print_value(const T& value) {
    const Coded c = coded(value);
    std::printf("0x%02X", c.code);
    if (c.meaning) {
        std::printf("  %.*s", static_cast<int>(c.meaning->size()), c.meaning->data());
    } else if (!c.known) {
        std::printf("  (not a known code)");
    }
    std::printf("\n");
}
void print_value(const header::HeaderLength& length) {
    std::printf("%u%s\n", length.value, length.is_standard() ? "" : "  (not the standard 588)");
}
void print_value(const std::optional<std::uint8_t>& reserved) {
    std::printf("0x%02X%s\n", reserved.value_or(0), reserved ? "  (not zero)" : "");
}
void print_value(const header::CertSerial& serial) {
    const auto value = serial.ascii_value();
    std::printf("%s  (%s)\n", serial_text(serial).c_str(), value ? ("serial " + *value).c_str() : "not a serial");
}
void print_value(const header::NullableBuffer& key) {
    std::printf("%s\n", key.is_present() ? "present (the payload is encrypted)"
                                         : "absent (256 zero bytes; not encrypted)");
}
void print_value(const header::Buffer& signature) {
    std::printf("%s\n", all_zero(signature.bytes) ? "256 zero bytes (no signature)" : "present");
}

void print_text(const std::string& path, const Inspected& in) {
    const Header& h = in.header;
    std::printf("%s\n", shown(path).c_str());
    // Said first: the fields below are then only bytes read as a header.
    if (const std::string other = not_protected(h); !other.empty()) {
        std::printf("  %s\n", other.c_str());
    }
    for (const header::Field& field : header::kFields) {
        std::printf("  %.*s %-22.*s ", static_cast<int>(field.name.size()), field.name.data(),
                    static_cast<int>(field.label.size()), field.label.data());
        std::visit([&](auto member) { print_value(h.*member); }, field.member);
    }
    std::printf("  %-26s %llu bytes\n", "payload", static_cast<unsigned long long>(in.payload_size));
    std::printf("  %-26s %s\n", "encoder", kEncoderNotRecorded);
    const auto check = h.validate();
    const std::optional<std::string> report =
        check ? std::nullopt : std::optional<std::string>(check.error());
    std::printf("  %-26s %s\n", "validation", report ? report->c_str() : "valid");
}

// One object per line; bytes of a path that are not UTF-8 become U+FFFD in
// "file", and "file_hex" keeps them (see file_json).
void print_json(const Json& j) {
    std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

// The files to inspect: those named, and the files under each directory
// named, found as protect and restore find them.
std::vector<std::string> files_of(const std::vector<std::string>& named, std::size_t& failures) {
    std::vector<std::string> files;
    for (const std::string& path : named) {
        struct stat st{};
        if (path == "-" || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            files.push_back(path);
            continue;
        }
        // The plan's walk mirrors the tree under an output directory: an
        // empty one of its own here, where nothing is written.
        const char* tmp = std::getenv("TMPDIR");
        std::string scratch = std::string(tmp != nullptr ? tmp : "/tmp") + "/vesk-inspect-XXXXXX";
        if (::mkdtemp(scratch.data()) == nullptr) {
            ++failures;
            std::fputs(with_path(path, os_error("cannot walk")).c_str(), stderr);
            continue;
        }
        auto plan = make_plan({path}, std::nullopt, scratch, OutputNames::Keep);
        ::rmdir(scratch.c_str());
        if (!plan) {
            ++failures;
            std::fputs(with_path(path, plan.error()).c_str(), stderr);
            continue;
        }
        for (const Refusal& refused : plan->refused) {
            ++failures;
            std::fputs(with_path(refused.path, refused.message).c_str(), stderr);
        }
        std::vector<std::string> found;
        for (const Task& task : plan->tasks) found.push_back(task.input);
        std::ranges::sort(found);
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

}  // namespace

std::size_t inspect(const std::vector<std::string>& named, bool json) {
    std::size_t failures = 0;
    bool first = true;
    const std::vector<std::string> files = files_of(named, failures);
    for (const std::string& path : files) {
        auto in = read_header(path);
        if (!in) {
            ++failures;
            std::fflush(stdout);
            std::fputs(with_path(path, in.error().text()).c_str(), stderr);
            if (json) {
                Json j = file_json(path);
                j["error"] = in.error().message;
                print_json(j);
            }
            continue;
        }
        if (!in->header.validate()) ++failures;
        if (json) {
            print_json(to_json(path, *in));
        } else {
            if (!first) std::printf("\n");
            print_text(path, *in);
        }
        first = false;
    }
    std::fflush(stdout);
    return failures;
}

}  // namespace vesk::cli
