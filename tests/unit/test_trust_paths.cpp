// Table-driven tests of the trusted-certificate paths checked at start:
// each case runs in a fresh directory holding a real PEM certificate, a file
// without one and an empty directory, with the two variables set as the
// case says, and compares the result, the exact stderr and the variables
// afterwards ("@" standing for the case's directory).

#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "agent/tls_settings.h"

namespace {

// The text fields other than label may hold "@", which expand() replaces with the case's
// directory. Null and "" are different inputs: null leaves the variable unset, while "" sets it to
// an empty value, which is refused for the file but kept for the directory list.
struct trust_case {
    const char *label;
    const char *file;  // SSL_CERT_FILE as given; null: unset
    const char *dir;   // SSL_CERT_DIR as given; null: unset
    int result;
    // Compared as a whole, final newline included, so "" demands that nothing at all is printed.
    std::string err;
    const char *file_after;  // null: unset
    const char *dir_after;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// trust_case. Without it a failure would print the struct's raw bytes.
void PrintTo(const trust_case &c, std::ostream *os)
{
    *os << c.label;
}

// An accepted path is written back in absolute form, while a refused one stays exactly as given:
// "missing.pem" is still "missing.pem" afterwards, although the message names it as
// "@/missing.pem". The join is purely textual, so "./sub/../ca.pem" becomes "@/./sub/../ca.pem".
// An empty entry in the directory list stays empty and does not turn into the current directory.
const trust_case cases[] = {
    {"neither_set", nullptr, nullptr, 0, "", nullptr, nullptr},
    {"relative_file_made_absolute", "ca.pem", nullptr, 0, "", "@/ca.pem", nullptr},
    {"dotted_relative_file", "./sub/../ca.pem", nullptr, 0, "", "@/./sub/../ca.pem", nullptr},
    {"absolute_file_kept", "@/ca.pem", nullptr, 0, "", "@/ca.pem", nullptr},
    {"relative_dirs_made_absolute", nullptr, "sub:@/sub", 0, "", nullptr, "@/sub:@/sub"},
    {"empty_dir_entries_kept", nullptr, ":sub::", 0, "", nullptr, ":@/sub::"},
    {"empty_dir_list_kept", nullptr, "", 0, "", nullptr, ""},
    {"both_relative", "ca.pem", "sub", 0, "", "@/ca.pem", "@/sub"},
    {"file_missing", "missing.pem", nullptr, -1,
     "unusable SSL_CERT_FILE @/missing.pem: No such file or directory\n", "missing.pem", nullptr},
    {"file_empty", "", nullptr, -1,
     "unusable SSL_CERT_FILE (empty): names no file (unset it to use the system's store)\n", "", nullptr},
    {"file_is_directory", "sub", nullptr, -1, "unusable SSL_CERT_FILE @/sub: not a regular file\n", "sub",
     nullptr},
    {"file_without_certificate", "junk.pem", nullptr, -1,
     "unusable SSL_CERT_FILE @/junk.pem: holds no PEM certificate\n", "junk.pem", nullptr},
    {"dir_missing", nullptr, "sub:gone", -1, "unusable SSL_CERT_DIR @/gone: No such file or directory\n",
     nullptr, "sub:gone"},
    {"dir_is_file", nullptr, "ca.pem", -1, "unusable SSL_CERT_DIR @/ca.pem: Not a directory\n", nullptr,
     "ca.pem"},
    // The file is refused first; the directory is not looked at then.
    {"file_refused_dir_untouched", "missing.pem", "sub", -1,
     "unusable SSL_CERT_FILE @/missing.pem: No such file or directory\n", "missing.pem", "sub"},
};

// The text must not be null; callers check that first. With the directory "/tmp/x", "sub:@/sub"
// becomes "sub:/tmp/x/sub".
std::string expand(const char *text, const std::string &dir)
{
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '@')
            out += dir;
        else
            out += *p;
    }
    return out;
}

// A self-signed certificate, made here so that the test needs no file of
// its own.
void write_certificate(const std::string &path)
{
    // The ASSERT macros return from the function they stand in, which therefore has to return
    // void.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509 *cert = X509_new();
    ASSERT_NE(cert, nullptr);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now on for 3600 seconds, one hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("trust test"), -1, -1, 0);
    // The issuer equals the subject and the key signs its own certificate. All fields have to be
    // filled in before X509_sign, because the signature covers them.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    // X509_sign returns the size of the signature, and 0 on failure, hence the test for more than
    // zero.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // EXPECT and not ASSERT, so that the file is still closed and both objects are freed when the
    // write fails.
    EXPECT_EQ(PEM_write_X509(f, cert), 1);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

class trust_paths : public testing::TestWithParam<trust_case> {
protected:
    // The working directory and both variables are saved before anything is changed, since
    // TearDown restores the process from these copies and the next case shares that process.
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        saved_cwd_ = cwd;
        for (int i = 0; i < 2; ++i) {
            const char *value = getenv(names_[i]);
            // Kept apart from the value, because a variable set to "" must come back as empty and
            // not as unset.
            saved_set_[i] = value != nullptr;
            saved_[i] = value ? value : "";
        }
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/trust-paths-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        write_certificate(dir_ + "/ca.pem");
        FILE *f = fopen((dir_ + "/junk.pem").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("no certificate here\n", f);
        fclose(f);
        ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
        // Relative paths in the table resolve from here, which is why "ca.pem" is expected to
        // become "@/ca.pem".
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }

    void TearDown() override
    {
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        for (int i = 0; i < 2; ++i) {
            if (saved_set_[i])
                setenv(names_[i], saved_[i].c_str(), 1);
            else
                unsetenv(names_[i]);
        }
        // rmdir removes only an empty directory, so the files and sub go before the directory
        // itself.
        for (const char *name : {"/ca.pem", "/junk.pem"})
            unlink((dir_ + name).c_str());
        rmdir((dir_ + "/sub").c_str());
        rmdir(dir_.c_str());
    }

    void set(const char *name, const char *value)
    {
        // setenv copies its arguments, so the temporary string from expand() may end with the
        // statement.
        if (value)
            setenv(name, expand(value, dir_).c_str(), 1);
        else
            unsetenv(name);
    }

    void expect_variable(const char *name, const char *want)
    {
        const char *got = getenv(name);
        if (!want) {
            EXPECT_EQ(got, nullptr) << name;
            return;
        }
        // Stops here when the variable is unset, because the next line would build a string from a
        // null pointer.
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(std::string(got), expand(want, dir_)) << name;
    }

    // The index into this array is also the index into saved_ and saved_set_.
    const char *names_[2] = {cert_file_variable, cert_dir_variable};
    std::string saved_cwd_, dir_;
    std::string saved_[2];
    bool saved_set_[2] = {false, false};
};

TEST_P(trust_paths, table)
{
    const trust_case &c = GetParam();
    set(cert_file_variable, c.file);
    set(cert_dir_variable, c.dir);
    // The capture encloses just this one call, so output of the setup cannot mix into the compared
    // text.
    testing::internal::CaptureStderr();
    const int result = settle_trust_paths();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(err, expand(c.err.c_str(), dir_));
    expect_variable(cert_file_variable, c.file_after);
    expect_variable(cert_dir_variable, c.dir_after);
}

std::string case_name(const testing::TestParamInfo<trust_case> &param)
{
    // The label becomes part of the test's name, so labels must be unique and use only letters,
    // digits and underscores.
    return param.param.label;
}

INSTANTIATE_TEST_SUITE_P(all, trust_paths, testing::ValuesIn(cases), case_name);

// The words advice uses: empty for the system's store, else each variable
// that is set with its value.
TEST_F(trust_paths, text_names_what_is_set)
{
    set(cert_file_variable, nullptr);
    set(cert_dir_variable, nullptr);
    // A TEST_F on this fixture runs once and has no parameter, so GetParam() must not be called
    // here.
    EXPECT_EQ(trust_paths_text(), "");
    set(cert_file_variable, "@/ca.pem");
    EXPECT_EQ(trust_paths_text(), "SSL_CERT_FILE " + dir_ + "/ca.pem");
    set(cert_dir_variable, "@/sub");
    EXPECT_EQ(trust_paths_text(), "SSL_CERT_FILE " + dir_ + "/ca.pem and SSL_CERT_DIR " + dir_ + "/sub");
}

}  // namespace
