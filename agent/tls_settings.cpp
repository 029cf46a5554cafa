#include "agent/tls_settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int read_cipher_order(Pontra::cipher_order *order)
{
    const char *value = getenv(cipher_order_variable);
    *order = Pontra::cipher_order::automatic;
    if (value && !Pontra::parse_cipher_order(value, order)) {
        fprintf(stderr, "unusable %s: expected auto, chacha20 or aes\n", cipher_order_variable);
        return -1;
    }
    return 0;
}

int configure_cipher_order(Pontra::Proxy &client)
{
    Pontra::cipher_order order;
    if (read_cipher_order(&order) != 0)
        return -1;
    client.set_cipher_order(order);
    return 0;
}

namespace {

// path made absolute against the working directory; empty when that
// directory cannot be told.
std::string absolute_path(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        return std::string();
    std::string base(cwd);
    if (base.back() != '/')
        base += '/';
    return base + path;
}

int refuse_path(const char *variable, const std::string &path, const char *problem)
{
    fprintf(stderr, "unusable %s %s: %s\n", variable, path.c_str(), problem);
    return -1;
}

// The number of certificates and revocation lists the library reads from
// the file, as it will at each connection.
int certificates_in(const std::string &path)
{
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return -1;
    int count = -1;
    if (X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
        count = X509_load_cert_crl_file(lookup, path.c_str(), X509_FILETYPE_PEM);
    X509_STORE_free(store);
    return count;
}

int settle_cert_file(const char *value, std::string *settled)
{
    if (!*value)
        return refuse_path(cert_file_variable, "(empty)",
                           "names no file (unset it to use the system's store)");
    const std::string path = absolute_path(value);
    if (path.empty())
        return refuse_path(cert_file_variable, value, "relative, and the working directory cannot be told");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return refuse_path(cert_file_variable, path, strerror(errno));
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular)
        return refuse_path(cert_file_variable, path, "not a regular file");
    if (certificates_in(path) <= 0)
        return refuse_path(cert_file_variable, path, "holds no PEM certificate");
    *settled = path;
    return 0;
}

// Each directory of the list; empty entries, which the library passes
// over, are kept as they are.
int settle_cert_dirs(const char *value, std::string *settled)
{
    std::string list;
    const char *p = value;
    for (;;) {
        const char *colon = strchr(p, ':');
        const std::string entry(p, colon ? static_cast<size_t>(colon - p) : strlen(p));
        if (!entry.empty()) {
            const std::string path = absolute_path(entry);
            if (path.empty())
                return refuse_path(cert_dir_variable, entry,
                                   "relative, and the working directory cannot be told");
            DIR *dir = opendir(path.c_str());
            if (!dir)
                return refuse_path(cert_dir_variable, path, strerror(errno));
            closedir(dir);
            if (access(path.c_str(), X_OK) != 0)
                return refuse_path(cert_dir_variable, path, strerror(errno));
            list += path;
        }
        if (!colon)
            break;
        list += ':';
        p = colon + 1;
    }
    *settled = list;
    return 0;
}

}  // namespace

int settle_trust_paths()
{
    struct variable_check {
        const char *variable;
        int (*settle)(const char *, std::string *);
    };
    for (const variable_check &check : {variable_check{cert_file_variable, settle_cert_file},
                                        variable_check{cert_dir_variable, settle_cert_dirs}}) {
        const char *value = getenv(check.variable);
        if (!value)
            continue;
        std::string settled;
        if (check.settle(value, &settled) != 0)
            return -1;
        if (settled != value)
            setenv(check.variable, settled.c_str(), 1);
    }
    return 0;
}

std::string trust_paths_text()
{
    std::string text;
    for (const char *variable : {cert_file_variable, cert_dir_variable}) {
        const char *value = getenv(variable);
        if (!value)
            continue;
        if (!text.empty())
            text += " and ";
        text += std::string(variable) + " " + value;
    }
    return text;
}
