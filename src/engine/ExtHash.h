#pragma once
// Message digests: MD5 (RFC 1321) and HMAC over any digest (RFC 2104).
// HMAC-MD5 signs the maker's protected requests; MD5 also marks the script
// editor's save point.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

using TBytes = std::vector<uint8_t>;

class TCryptHash {
public:
    virtual ~TCryptHash() = default;

    virtual void Init() = 0;
    virtual void Update(const void* Buffer, std::size_t Length) = 0;
    // Writes HashSize bytes.
    virtual void Final(uint8_t* Digest) = 0;
    virtual int GetBlockSize() const = 0;
    virtual int GetHashSize() const = 0;

    int BlockSize() const { return GetBlockSize(); }
    int HashSize() const { return GetHashSize(); }

    // Init, one Update, Final into Result (HashSize bytes).
    void hash(const void* Buffer, std::size_t Length, uint8_t* Result);
    void hash(std::string_view S, TBytes& Result);
    // Upper-case hexadecimal, two digits per byte.
    void hash(std::string_view S, std::string& Result);
    // The file's bytes, read in pieces of BlockSize; a read error raises
    // std::system_error naming the file.
    void hashFile(const std::string& FileName, TBytes& Result);
    void hashFile(const std::string& FileName, std::string& Result);
};

class TCryptHashMd5 : public TCryptHash {
public:
    using TContext = std::array<uint32_t, 4>;
    using TDigest = std::array<uint8_t, 16>;

    TCryptHashMd5() { Init(); }

    void Init() override;
    void Update(const void* Buffer, std::size_t Length) override;
    // Pads, writes the digest and clears the chaining words.
    void Final(uint8_t* Digest) override;
    int GetBlockSize() const override { return 64; }
    int GetHashSize() const override { return 16; }

    using TCryptHash::hash;
    void hash(const void* Buffer, std::size_t Length, TDigest& Result);
    void hash(std::string_view S, TDigest& Result);

    TContext H{};
    uint8_t buffer[64]{};
    uint64_t count = 0; // message length in bits

private:
    void Transform(const uint8_t* Block);
};

// Creates a hash object of one class: the class reference THMAC is made with.
using CCryptHash = std::unique_ptr<TCryptHash> (*)();
template <class T> std::unique_ptr<TCryptHash> CryptHashClass() {
    return std::make_unique<T>();
}

class THMAC {
public:
    explicit THMAC(CCryptHash AHashClass);
    ~THMAC();
    THMAC(const THMAC&) = delete;
    THMAC& operator=(const THMAC&) = delete;

    // Sets the key; a key longer than BlockSize is first replaced by its digest.
    void setPassWord(std::string_view S);
    void setPassWord(const void* Buffer, std::size_t Length);
    // Drops the key.
    void reset();
    bool PasswordSet() const;

    // H(FOpad + H(FIpad + buffers)), HashSize bytes into Result. A pad that is
    // not BlockSize long (no key set) is left out: the result is H(H(buffers)).
    void hash(const void* Buffer, std::size_t Length, uint8_t* Result);
    void hash(const void* Buffer1, std::size_t Len1, const void* Buffer2, std::size_t Len2,
              uint8_t* Result);
    void hash(const void* Buffer1, std::size_t Len1, const void* Buffer2, std::size_t Len2,
              const void* Buffer3, std::size_t Len3, uint8_t* Result);
    void hash(std::string_view S, TBytes& Result);
    void hash(std::string_view S, std::string& Result);

    TCryptHash& Hash() const { return *FHash; }

private:
    struct TPiece {
        const void* Data;
        std::size_t Length;
    };
    void HashPieces(const TPiece* Pieces, std::size_t Count, uint8_t* Result);

    TBytes FOpad;
    TBytes FIpad;
    std::unique_ptr<TCryptHash> FHash;
};

// Bytes as upper-case hexadecimal.
std::string BytesToHex(const uint8_t* Data, std::size_t Length);

// The one-text form of credentials: four hexadecimal digits of user id, then
// the password. False (no credentials) when the first four characters, read
// as hexadecimal, are not a number; a text of four characters or fewer has an
// empty password.
bool ParsePasswordUidStr(std::string_view Text, uint16_t& Uid, std::string& Password);
std::string FormatPasswordUidStr(uint16_t Uid, std::string_view Password);

} // namespace kalvo
