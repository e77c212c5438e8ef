#include "vesk_file/identities.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include "ciphers/load_key.hpp"
#include "vesk_file/ciphers/sha256.hpp"

namespace vesk::identities {

namespace {

// The last few loaded values of one kind, most recently used first. Entries
// are few, so a list searched in order is the whole structure.
template <class T>
class Lru {
public:
    using Handle = std::shared_ptr<const T>;

    Handle find(const ciphers::Sha256Digest& digest, ByteView text) {
        const std::lock_guard lock(mutex_);
        const auto it = entry_for(digest, text);
        if (it == entries_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().value;
    }

    // Keeps `value` for `text`, unless another thread kept one meanwhile:
    // then that one is returned, so every caller shares one object.
    Handle insert(const ciphers::Sha256Digest& digest, ByteView text, Handle value) {
        SecretBytes copy(text);
        std::list<Entry> evicted;  // released after the lock
        const std::lock_guard lock(mutex_);
        if (const auto it = entry_for(digest, text); it != entries_.end()) return it->value;
        entries_.push_front(Entry{digest, std::move(copy), value});
        if (entries_.size() > kCapacity) evicted.splice(evicted.end(), entries_, std::prev(entries_.end()));
        return value;
    }

    void clear() noexcept {
        std::list<Entry> dropped;
        const std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }

private:
    struct Entry {
        ciphers::Sha256Digest digest;
        SecretBytes text;
        Handle value;
    };

    // The entry kept for `text`, or end(). The digest picks the candidate;
    // the text itself decides, in constant time, as it may be a private key.
    // Call with the mutex held.
    typename std::list<Entry>::iterator entry_for(const ciphers::Sha256Digest& digest, ByteView text) {
        return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
            return entry.digest == digest && entry.text.size() == text.size() &&
                   CRYPTO_memcmp(entry.text.data(), text.data(), text.size()) == 0;
        });
    }
    std::mutex mutex_;
    std::list<Entry> entries_;
};

struct Caches {
    Caches() {
        // OpenSSL cleans up at exit; initialising it before this object is
        // complete makes its clean-up run after this object's destructor,
        // which still frees keys through it.
        OPENSSL_init_crypto(0, nullptr);
    }
    Lru<cert::LoadedCert> certificates;
    Lru<ciphers::RsaPrivate> keys;
};

Caches& caches() {
    static Caches instance;
    return instance;
}

bool read_enabled() noexcept {
    // 0 turns the cache off; a value it does not know (off, no) is taken as
    // that wish too, rather than leaving the cache on behind it.
    return std::getenv("VESK_IDENTITY_CACHE") == nullptr;
}

// Looks `text` up in `cache`, or loads it with `load` and keeps the result.
template <class T, class Load>
Result<std::shared_ptr<const T>> cached(Lru<T>& cache, ByteView text, Load load) {
    if (!enabled()) {
        VESK_ASSIGN_OR_RETURN(T loaded, load(text));
        return std::make_shared<const T>(std::move(loaded));
    }
    auto digest = ciphers::Sha256::of(text);
    if (digest) {
        if (auto hit = cache.find(*digest, text)) return hit;
    }
    VESK_ASSIGN_OR_RETURN(T loaded, load(text));
    auto value = std::make_shared<const T>(std::move(loaded));
    // Without a digest the value is used once and not kept.
    if (!digest) return value;
    return cache.insert(*digest, text, std::move(value));
}

}  // namespace

bool enabled() noexcept {
    static const bool on = read_enabled();
    return on;
}

Result<CertHandle> certificate(ByteView pem) {
    return cached(caches().certificates, pem, cert::load_cert_and_key);
}

Result<KeyHandle> private_key(ByteView pem) {
    return cached(caches().keys, pem, ciphers::load_key);
}

void clear() noexcept {
    if (!enabled()) return;
    caches().certificates.clear();
    caches().keys.clear();
}

}  // namespace vesk::identities
