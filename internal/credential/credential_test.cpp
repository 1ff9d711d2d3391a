/*
 * Checks both identities against real files in temporary folders, with environment variables
 * replaced for the length of a scope. The login tests go through the store and compare exact
 * bytes, file modes and the expiry margin. The agency tests build their input with encipher, the
 * reverse of decrypt, and then damage the text, vary the key or hand the file to a Manager.
 */
#include "internal/credential/credential.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/base64.h"
#include "base/testing/testing.h"

namespace corvanta::credential {
namespace {

namespace fs = std::filesystem;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Enciphers like the tool that writes credential.dat: IV, then AES-CFB128 of the JSON.
std::string encipher(const std::string& plain, const std::string& key,
                     const std::string& iv = std::string(16, '\x07')) {
  // Any length other than 16 or 24 takes the AES-256 branch, so callers pass 16, 24 or 32 bytes.
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cfb128()
                        : key.size() == 24 ? EVP_aes_192_cfb128()
                                           : EVP_aes_256_cfb128();
  std::string out(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  // The vector goes in front, where decrypt expects its first 16 bytes; being fixed by default, it
  // gives the same text on every run.
  return base64_encode(iv + out);
}

TEST(CredentialUserStore, WritesCompactJsonOwnerOnly) {
  TempDir tmp;
  testkit::ScopedEnv config_home("XDG_CONFIG_HOME", tmp.str());
  ::umask(022);
  auto store = NewStore("tarnbridge");
  fs::path file = tmp.path() / "tarnbridge" / "credential";
  EXPECT_FALSE(fs::exists(file.parent_path()));  // nothing is created up front
  EXPECT_FALSE(store->Load());

  UserCredential c{"tok<&>", 1700000000, {7, 8, "13800000000", "小明", "a1", "user"}};
  ASSERT_TRUE(store->Save(c));
  // The literal fixes the field order, the absence of spaces and the escaping of <, & and >, while
  // the Chinese nickname stays as plain UTF-8.
  EXPECT_EQ(read_file(file),
            "{\"token\":\"tok\\u003c\\u0026\\u003e\",\"expires_at\":1700000000,\"user\":{\"user_id\":7,"
            "\"account_id\":8,\"phone\":\"13800000000\",\"nickname\":\"小明\",\"avatar\":\"a1\",\"role\":\"user\"}}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The umask of 022 would let 0644 pass, so the tighter mode has to come from the store itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(store->Load(), c);

  ASSERT_TRUE(store->Save(std::nullopt));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(store->Clear());  // a missing file is no error
}

TEST(CredentialUserStore, UnreadableContentIsNoCredential) {
  TempDir tmp;
  fileCredStore store(fileStore((tmp.path() / "credential").string()));
  // From nothing, through blanks and text that is not JSON, to valid JSON of the wrong shape: an
  // array, and a number where the token's text belongs.
  for (std::string text : {"", "   \n\t", "not json", "[1,2]", "{\"token\":5}"}) {
    write_file(tmp.path() / "credential", text);
    EXPECT_FALSE(store.Load()) << text;
  }
  write_file(tmp.path() / "credential", "  {\"token\":\"t\",\"expires_at\":0,\"user\":{}}\n");
  auto c = store.Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token, "t");
}

TEST(CredentialUserStore, ExpiryKeepsThirtySecondMargin) {
  struct Case {
    int64_t expires_at;
    bool expired;
  };
  // A few seconds either side of the margin: the check reads the clock again, maybe a
  // second or two later than `t`.
  const int64_t t = now();
  // The limit is 30 s: an end 27 s ahead is already inside it, while 35 s ahead leaves 5 s, so the
  // check may run up to 4 s late and still pass.
  for (const Case& c : {Case{0, false}, Case{t + 27, true}, Case{t + 35, false}, Case{t - 100, true}}) {
    UserCredential u{"tok", c.expires_at, {}};
    EXPECT_EQ(u.Expired(), c.expired) << c.expires_at - t;
    EXPECT_EQ(u.Valid(), !c.expired);
  }
  EXPECT_FALSE(Valid(std::nullopt));
  EXPECT_FALSE(Expired(std::nullopt));
  EXPECT_FALSE(Valid(UserCredential{"", 0, {}}));
}

TEST(CredentialAgencyIdentity, DecryptsEveryKeyLength) {
  // The sign holds < and > to show that decrypt returns them unchanged and ToJSON writes them
  // escaped.
  const std::string json = R"({"agency_id":12,"brand_package_id":34,"sign":"s<i>g"})";
  for (std::string key : {std::string(16, 'k'), std::string(24, 'k'), std::string(32, 'k')}) {
    auto c = decrypt(encipher(json, key), key);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, (Credential{12, 34, "s<i>g"}));
    EXPECT_EQ(ToJSON(*c), "{\"agency_id\":12,\"brand_package_id\":34,\"sign\":\"s\\u003ci\\u003eg\"}");
  }
  EXPECT_EQ(ToJSON(std::nullopt), "");
}

TEST(CredentialAgencyIdentity, RefusesBadFiles) {
  const std::string key(16, 'k');
  const std::string good = encipher(R"({"agency_id":1,"brand_package_id":2,"sign":"x"})", key);
  // Line breaks anywhere are ignored.
  std::string wrapped = good.substr(0, 10) + "\r\n" + good.substr(10) + "\n";
  EXPECT_TRUE(decrypt(wrapped, key));

  struct Case {
    std::string text;
    std::string key;
    std::string error;
  };
  // In order: fewer than 16 bytes; a trailing space, which unlike a line break is not ignored; a
  // bad character at offset 4, after the whole group QUJD; missing padding; a 5-byte key; and a
  // well-formed cipher text whose content is not JSON.
  const Case cases[] = {
      {base64_encode(std::string(15, 'a')), key, "密文过短"},
      {good + " ", key, "illegal base64 data at input byte"},
      {"QUJD*", key, "illegal base64 data at input byte 4"},
      {"QUJ", key, "illegal base64 data"},
      {good, "short", "crypto/aes: invalid key size 5"},
      {encipher("not json at all", key), key, "invalid character"},
  };
  for (const auto& c : cases) {
    auto r = decrypt(c.text, c.key);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.text << " -> " << r.error().message();
  }
}

TEST(CredentialAgencyIdentity, ManagerFollowsFileAndKeySetting) {
  TempDir tmp;
  const std::string key = "0123456789abcdef";
  auto file = tmp.path() / "credential.dat";
  Manager m;

  {
    testkit::ScopedEnv with_key("CORVANTA_AGENCY_KEY", key);
    EXPECT_TRUE(m.LoadFile(file.string()));  // no file: no identity, no error
    EXPECT_FALSE(m.Get());

    write_file(file, encipher(R"({"agency_id":5,"brand_package_id":6,"sign":"q"})", key) + "\n");
    ASSERT_TRUE(m.LoadFile(file.string()));
    ASSERT_TRUE(m.Get());
    EXPECT_EQ(m.Get()->BrandPackageID, 6);

    write_file(file, base64_encode(std::string(15, 'z')));
    // A new manager, as m still holds the identity loaded above and a failed load would leave it
    // there.
    Manager bad;
    auto r = bad.LoadFile(file.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "解密标识失败: 密文过短");
    EXPECT_FALSE(bad.Get());
  }

  // Without the key setting the file is as good as absent.
  testkit::ScopedEnv without_key("CORVANTA_AGENCY_KEY", std::nullopt);
  // A build configured with a default key has one even without the environment variable, so this
  // part runs only where there is none.
  if (AgencyKey().empty()) {
    write_file(file, encipher(R"({"agency_id":5,"brand_package_id":6,"sign":"q"})", key));
    Manager nokey;
    EXPECT_TRUE(nokey.LoadFile(file.string()));
    EXPECT_FALSE(nokey.Get());
  }
  EXPECT_TRUE(GetManager());
  EXPECT_EQ(GetManager(), GetManager());
}

}  // namespace
}  // namespace corvanta::credential
