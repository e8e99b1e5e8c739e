// Runs a fuzz target without the fuzzing engine: on the files named on the
// command line, then on a fixed series of random inputs built from
// XMPP-like fragments, so every build exercises the targets.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    int runs = 3000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("-runs=", 0) == 0) {
            runs = std::stoi(arg.substr(6));
            continue;
        }
        std::ifstream in(arg, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    static const char* const fragments[] = {"<",
                                            ">",
                                            "/",
                                            "'",
                                            "\"",
                                            "=",
                                            " ",
                                            "\n",
                                            "a",
                                            "x",
                                            "<message to='a@b/c'>",
                                            "<body>",
                                            "</body>",
                                            "</message>",
                                            "hello",
                                            "&amp;",
                                            "<![CDATA[",
                                            "]]>",
                                            "<presence/>",
                                            "<!-- c -->",
                                            "<?xml version='1.0'?>",
                                            "<stream:stream to='x' version='1.0'>",
                                            "<iq type='result'><query xmlns='jabber:iq:roster'>",
                                            "<item jid='a' name='A'/>",
                                            "</query></iq>",
                                            "\x80",
                                            "\xff",
                                            "<<",
                                            ">>"};
    std::mt19937 random(20261222);
    for (int run = 0; run < runs; ++run) {
        std::string input;
        const int pieces = 1 + static_cast<int>(random() % 24);
        for (int p = 0; p < pieces; ++p) {
            if (random() % 4 == 0)
                input += static_cast<char>(random() % 256);  // a framing or stray byte
            input += fragments[random() % (sizeof fragments / sizeof fragments[0])];
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    std::printf("%d inputs passed\n", runs + argc - 1);
    return 0;
}
