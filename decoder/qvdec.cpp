// QVDEC: the broadcast decoder. Started by COM ("-Embedding") or by the
// service control manager it serves PellcoveRec and PellcoveAccessMng until
// its last object is released (or the service is stopped); "-RegServer",
// "-Service" and "-UnregServer" register it as a local server or a service,
// or remove it.

#include "decoder/decodermodule.h"
#include "platform/base/text.h"

#include <string>

int main(int argc, char** argv)
{
    // The command line as Windows hands it over: the arguments after the
    // program's name, joined by blanks.
    std::string commandLine;
    for (int i = 1; i < argc; ++i)
        commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
    int result = 0;
    {
        decoder::CDecoderModule module;
        result = module.Main(platform::base::Utf8ToUtf16(commandLine));
    }
    // An HRESULT whose low byte is 0 would read as success in an exit status.
    if (result != 0 && (result & 0xFF) == 0)
        result = 1;
    return result;
}
