// midl: compiles an interface definition file into C++ (see generator.h).
//
//   midl [-I DIR]... --out DIR --name BASE FILE.idl
//
// writes DIR/BASE.h, DIR/BASE_i.cpp and DIR/BASE_p.cpp. A file is rewritten
// only when its text changes, so an unchanged interface rebuilds nothing.

#include "tools/midl/generator.h"
#include "tools/midl/parser.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Prints the command line to stderr and returns 2, the exit status for bad arguments; parse and
// write failures return 1 instead.
int Usage()
{
    std::cerr << "usage: midl [-I DIR]... --out DIR --name BASE FILE.idl\n";
    return 2;
}

// Returns true without touching the file when its current bytes already equal text, so its
// timestamp stays and nothing that depends on it rebuilds. Otherwise it writes the text to a
// sibling ".tmp" file and renames that over the target. It returns false if either the write or
// the rename fails.
bool WriteIfChanged(const std::filesystem::path& path, const std::string& text)
{
    {
        std::ifstream existing(path, std::ios::binary);
        if (existing) {
            std::ostringstream current;
            current << existing.rdbuf();
            if (current.str() == text)
                return true;
        }
    }
    // The target is replaced only by the rename, after the whole text has been written to the
    // temporary file.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        stream << text;
        if (!stream)
            return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    return !error;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> includes;
    std::string outputDirectory;
    std::string baseName;
    std::string input;
    // An option that takes a value needs one more argument, so "-I" given last falls through to
    // Usage. The first bare argument is the input; a second bare argument, or any unknown dash
    // argument, prints usage.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "-I" && i + 1 < argc)
            includes.push_back(argv[++i]);
        else if (argument == "--out" && i + 1 < argc)
            outputDirectory = argv[++i];
        else if (argument == "--name" && i + 1 < argc)
            baseName = argv[++i];
        else if (!argument.empty() && argument[0] != '-' && input.empty())
            input = argument;
        else
            return Usage();
    }
    if (input.empty() || outputDirectory.empty() || baseName.empty())
        return Usage();
    try {
        midl::Parser parser(includes);
        midl::File file = parser.ParseFile(input);
        midl::GeneratedFiles generated = midl::Generate(file, baseName);
        // create_directories throws std::filesystem::filesystem_error on failure, which the catch
        // below reports like a syntax error.
        std::filesystem::create_directories(outputDirectory);
        std::filesystem::path directory(outputDirectory);
        // The || chain stops at the first failure, so the files after a failed one are not written
        // at all.
        if (!WriteIfChanged(directory / (baseName + ".h"), generated.header) ||
            !WriteIfChanged(directory / (baseName + "_i.cpp"), generated.source) ||
            !WriteIfChanged(directory / (baseName + "_p.cpp"), generated.proxy)) {
            std::cerr << "midl: cannot write to " << outputDirectory << "\n";
            return 1;
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
