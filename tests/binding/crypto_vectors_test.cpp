// HKDF-SHA-256 against RFC 5869 and AES-256-GCM against the NIST CAVS files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "binding/wrap.hpp"
#include "util/bytes.hpp"

namespace kv {
namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    EXPECT_TRUE(parse_hex(text, out)) << text;
    return out;
}

TEST(Hkdf, Rfc5869Sha256Cases) {
    struct Case {
        const char *ikm, *salt, *info;
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
         "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
         "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const SecretBytes okm = hkdf_sha256(hex(c.salt), hex(c.ikm), hex(c.info), c.length);
        EXPECT_EQ(to_hex_lower(okm.bytes()), c.okm);
    }
}

TEST(Hkdf, KekIsHkdfWithZeroSaltAndTheLabel) {
    const Bytes output(32, 0x5A);
    const SecretBytes kek = derive_key_encryption_key(output);
    ASSERT_EQ(kek.size(), 32u);
    // No salt and 32 zero bytes of salt are the same extract (RFC 5869 2.2).
    const SecretBytes unsalted = hkdf_sha256({}, output, as_bytes("kelvaret-kek-v1"), 32);
    EXPECT_EQ(to_hex_lower(kek.bytes()), to_hex_lower(unsalted.bytes()));
    EXPECT_EQ(KEK_INFO_LABEL.size(), 15u);
    EXPECT_EQ(WRAP_AAD_PREFIX.size(), 8u);
}

// One record of a CAVS .rsp file with its section's lengths.
struct GcmRecord {
    std::map<std::string, std::string> fields;
    bool fail = false;
    int iv_bits = 0, tag_bits = 0;
};

std::vector<GcmRecord> read_rsp(const std::string& name) {
    std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/AES/GCM/" + name);
    std::vector<GcmRecord> out;
    int iv_bits = 0, tag_bits = 0;
    GcmRecord current;
    bool open = false;
    auto flush = [&] {
        if (open) out.push_back(current);
        current = {};
        open = false;
    };
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("[IVlen = ", 0) == 0) iv_bits = std::stoi(line.substr(9));
        if (line.rfind("[Taglen = ", 0) == 0) tag_bits = std::stoi(line.substr(10));
        if (line.rfind("Count = ", 0) == 0) {
            flush();
            open = true;
            current.iv_bits = iv_bits;
            current.tag_bits = tag_bits;
        } else if (open && line == "FAIL") {
            current.fail = true;
        } else if (open) {
            auto eq = line.find(" = ");
            if (eq != std::string::npos) current.fields[line.substr(0, eq)] = line.substr(eq + 3);
            else if (line.size() > 2 && line.back() == '=') current.fields[line.substr(0, line.size() - 2)] = "";
        }
    }
    flush();
    std::erase_if(out, [](const GcmRecord& r) { return r.iv_bits != 96 || r.tag_bits != 128; });
    return out;
}

TEST(AesGcm, NistEncryptVectors) {
    const auto records = read_rsp("gcmEncryptExtIV256.rsp");
    ASSERT_GE(records.size(), 100u);
    for (const auto& r : records) {
        auto sealed = aes256_gcm_seal(hex(r.fields.at("Key")), hex(r.fields.at("IV")), hex(r.fields.at("AAD")),
                                      hex(r.fields.at("PT")));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(to_hex_lower(sealed->ciphertext), r.fields.at("CT"));
        EXPECT_EQ(to_hex_lower(sealed->tag), r.fields.at("Tag"));
    }
}

TEST(AesGcm, NistDecryptVectorsIncludingForgeries) {
    const auto records = read_rsp("gcmDecrypt256.rsp");
    ASSERT_GE(records.size(), 100u);
    int forged = 0;
    for (const auto& r : records) {
        auto opened = aes256_gcm_open(hex(r.fields.at("Key")), hex(r.fields.at("IV")), hex(r.fields.at("AAD")),
                                      hex(r.fields.at("CT")), hex(r.fields.at("Tag")));
        if (r.fail) {
            ++forged;
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().full(), UNDECRYPTABLE_MESSAGE);
        } else {
            ASSERT_TRUE(opened) << r.fields.at("Key");
            EXPECT_EQ(to_hex_lower(opened->bytes()), r.fields.at("PT"));
        }
    }
    EXPECT_GT(forged, 10);
}

TEST(AesGcm, RefusesAKeyOfTheWrongLength) {
    const Bytes key(31), nonce(12), tag(16);
    EXPECT_EQ(aes256_gcm_seal(key, nonce, {}, {}).error().full(), "AES: invalid key");
    EXPECT_EQ(aes256_gcm_open(key, nonce, {}, {}, tag).error().full(), "AES: invalid key");
}

}  // namespace
}  // namespace kv
