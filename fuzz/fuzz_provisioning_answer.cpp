// Provisioning answers: the token service's and the proxy API's bodies,
// gathered piece by piece into the client's answer buffer and parsed by
// parse_token_answer or parse_endpoint_answer.
//
// The gathering is the client's own collect_answer_piece: a 10240-byte
// buffer cleared when the answer's head arrives, pieces appended only while
// at most 10238 bytes of text result (two NULs always follow), a piece that
// does not fit dropped whole.
//
// Input: [mode][piece a][piece b][cap a][cap b] then the body. Mode bit 0:
// endpoint answer (else token answer); bit 1: output buffers of cap a + 1 and
// cap b + 1 bytes instead of the client's own sizes. Pieces alternate between
// 1 + 4 * piece a and 1 + 4 * piece b bytes (the library hands over at most
// 1024 at a time).
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tunnel/provisioning/answer_body.h"

using namespace Pontra;

namespace {

constexpr unsigned char untouched = 0x5a;

bool all_untouched(const std::vector<char> &buf)
{
    for (char c : buf) {
        if (static_cast<unsigned char>(c) != untouched)
            return false;
    }
    return true;
}

// A copy must be the member's text cut to cap - 1 characters, NUL-terminated,
// with nothing written past its NUL.
void check_copy(const std::vector<char> &out, const char *body, const char *member)
{
    size_t n = strnlen(out.data(), out.size());
    fuzz_check(n < out.size());
    for (size_t i = n + 1; i < out.size(); i++)
        fuzz_check(static_cast<unsigned char>(out[i]) == untouched);

    cJSON *root = cJSON_Parse(body);
    fuzz_check(root != nullptr);
    cJSON *item = cJSON_GetObjectItem(root, member);
    fuzz_check(cJSON_IsString(item) && item->valuestring);
    size_t expected = strnlen(item->valuestring, out.size() - 1);
    fuzz_check(n == expected);
    fuzz_check(memcmp(out.data(), item->valuestring, n) == 0);
    cJSON_Delete(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    const bool endpoint = data[0] & 1;
    const bool small_caps = data[0] & 2;
    const size_t piece_len[2] = {1 + 4 * static_cast<size_t>(data[1]), 1 + 4 * static_cast<size_t>(data[2])};
    size_t cap_a = endpoint ? 256 : 8192;  // ws_host or token
    size_t cap_b = 256;                    // ws_path
    if (small_caps) {
        cap_a = 1 + static_cast<size_t>(data[3]);
        cap_b = 1 + static_cast<size_t>(data[4]);
    }
    data += 5;
    size -= 5;

    std::vector<char> answer(answer_buffer_size, '\0');
    for (size_t pos = 0, i = 0; pos < size; i++) {
        size_t n = piece_len[i % 2] < size - pos ? piece_len[i % 2] : size - pos;
        collect_answer_piece(answer.data(), data + pos, n);
        pos += n;
        fuzz_check(answer[answer_text_max] == '\0' && answer[answer_text_max + 1] == '\0');
    }
    const char *body = answer.data();

    std::vector<char> a(cap_a, static_cast<char>(untouched));
    std::vector<char> b(cap_b, static_cast<char>(untouched));
    if (!endpoint) {
        switch (parse_token_answer(body, a.data(), a.size())) {
        case answer_result::ok:
            check_copy(a, body, "access_token");
            break;
        case answer_result::not_json:
        case answer_result::missing_first:
            fuzz_check(all_untouched(a));
            break;
        case answer_result::missing_second:
            fuzz_check(!"a token answer has no second member");
            break;
        }
        return 0;
    }

    switch (parse_endpoint_answer(body, a.data(), a.size(), b.data(), b.size())) {
    case answer_result::ok:
        check_copy(a, body, "domain");
        check_copy(b, body, "path");
        break;
    case answer_result::missing_second:
        // The domain is stored even when the path is missing.
        check_copy(a, body, "domain");
        fuzz_check(all_untouched(b));
        break;
    case answer_result::not_json:
    case answer_result::missing_first:
        fuzz_check(all_untouched(a) && all_untouched(b));
        break;
    }
    return 0;
}
