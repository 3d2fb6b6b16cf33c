// The yes/no prompt and the legal notice of the utilities' usage banners.
#include <cstdio>
#include <cstring>

#include "console.h"

namespace {

constexpr char kDefaultQuestion[] = "Do you wish to continue [y/n]? ";
constexpr size_t kAnswerMax = 128;  // bytes of an answer line that are read
constexpr char kLegalNotice[] = "Copyright (c) Zamtrel. All rights reserved.";

}  // namespace

int util_prompt_yes_no(const char* text, const char* question)
{
    if (text != nullptr)
        std::fputs(text, stdout);
    for (;;) {
        std::fputs(question != nullptr ? question : kDefaultQuestion, stdout);
        std::fflush(stdout);
        char line[kAnswerMax];
        if (std::fgets(line, sizeof(line), stdin) == nullptr)
            return 0;
        // The rest of a longer line is not taken as further answers.
        if (std::strchr(line, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
        }
        if (line[0] == 'n' || line[0] == 'N')
            return 0;
        if (line[0] == 'y' || line[0] == 'Y')
            return 1;
    }
}

void util_print_legal_notice() { std::printf("  %s\n", kLegalNotice); }
