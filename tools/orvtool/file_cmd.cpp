// orvtool file create | list | info | read | write | delete: the data files of an application.
// Contents come from a file or standard input and go to a file or standard output. Creating,
// writing and deleting need the application's user PIN, which the commands verify first.
#include <cstdio>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/contents.h"
#include "tools/orvtool/listing.h"
#include "tools/orvtool/status.h"
#include "tools/orvtool/token_session.h"
#include "tools/orvtool/validators.h"

namespace orv::tool {
namespace {

// Moves data between an application's files on a token and local files or streams, and manages
// those files. FileCommand builds each subcommand from a FileArgs block and a runner, and its
// callback stores the call in run for later. Runners that change the token open a UserSession; the
// others open a Device and then an Application on it. Read and write fetch the file's attributes
// first, since the size found there bounds the offset and length before data is transferred.
constexpr size_t kMaxFileName = 64;       // what the card keeps
// 65471 + 64 = 65535, the largest 16-bit number. It limits new files; a write to an existing file
// is bounded by that file's own size.
constexpr uint32_t kMaxFileSize = 65471;  // the card's 16-bit size holds 64 bytes more

struct FileArgs {
    TokenOptions token;
    std::string name;
    uint32_t size = 0;
    uint32_t offset = 0;
    bool sizeGiven = false;
    std::string path = "-";
    bool create = false;
    bool resize = false;
};

struct Rights {
    ULONG value;
    const char* name;
};

// Who may read or write a file, as its rights byte says.
constexpr Rights kRights[] = {
    {SECURE_NEVER_ACCOUNT, "never"},
    {SECURE_ADM_ACCOUNT, "admin"},
    {SECURE_USER_ACCOUNT, "user"},
    {SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, "admin or user"},
    {SECURE_ANYONE_ACCOUNT, "everyone"},
};

// The whole value must match, not single bits, so the combination of admin and user needs its own
// row in kRights.
std::string RightsName(ULONG value) {
    for (const Rights& r : kRights)
        if (r.value == value) return r.name;
    // The mask leaves two hex digits, so "0xA2" and its end zero take 5 of the 8 bytes. Without it
    // a larger value would be cut off by snprintf.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(value & 0xFFu));
    return std::string("unknown (") + hex + ")";
}

// Built on the first call and then shared. Create and RunDelete pass their own text for
// SAR_FILEERR instead, because there it calls for a different hint.
const StatusContext& FileContext() {
    static const StatusContext context = {
        {SAR_FILEERR, "file not found (see 'orvtool file list')"},
        {SAR_APPLICATION_NOT_EXISTS, "application not found (see 'orvtool app list')"},
    };
    return context;
}

// The file's attributes, or nullopt when the application has no file of that name.
std::optional<FILEATTRIBUTE> Attributes(Application& app, const std::string& name) {
    FILEATTRIBUTE attr{};
    std::string text = name;
    const ULONG status = ORV_GetFileInfo(app.handle(), text.data(), &attr);
    if (status == SAR_FILEERR) return std::nullopt;
    Check(status, "cannot read the information of \"" + name + "\"", FileContext());
    return attr;
}

FILEATTRIBUTE NeedAttributes(Application& app, const std::string& name) {
    auto attr = Attributes(app, name);
    if (!attr)
        throw Failure("no file \"" + name + "\" in \"" + app.name() +
                      "\" (see 'orvtool file list')");
    return *attr;
}

void Create(Application& app, const std::string& name, uint32_t size) {
    std::string text = name;
    Check(
        ORV_CreateFile(app.handle(), text.data(), size, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
        "cannot create the file \"" + name + "\"",
        {{SAR_FILEERR, "the token refused (does a file of that name exist, is there room?)"}});
}

// Rights appear both as number and as name, so a value that kRights does not list still reaches
// the reader of the JSON intact.
Json Described(const std::string& app, const FILEATTRIBUTE& attr) {
    Json result = Json::MakeObject();
    result.Set("application", app);
    result.Set("file", FieldText(attr.FileName, sizeof attr.FileName));
    result.Set("size", attr.FileSize);
    result.Set("read_rights", attr.ReadRights);
    result.Set("read_rights_name", RightsName(attr.ReadRights));
    result.Set("write_rights", attr.WriteRights);
    result.Set("write_rights_name", RightsName(attr.WriteRights));
    return result;
}

void RunCreate(FileArgs& args, const Output& output) {
    UserSession session(args.token);
    Application& app = session.app;
    Create(app, args.name, args.size);
    if (output.json) {
        // JSON reports what the token now holds, through a fresh query; the text message below
        // repeats the requested size.
        PrintJson(Described(app.name(), NeedAttributes(app, args.name)));
        return;
    }
    std::printf("Created the file \"%s\" (%u bytes) in \"%s\".\n", args.name.c_str(), args.size,
                app.name().c_str());
}

void RunList(FileArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    std::vector<std::string> names = FileNames(app);
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        Json list{Json::Array{}};
        for (const std::string& n : names) {
            auto attr = Attributes(app, n);
            Json entry = Json::MakeObject();
            entry.Set("name", n);
            // The size key is left out when the file has no attributes to give, so one such name
            // does not end the listing.
            if (attr) entry.Set("size", attr->FileSize);
            list.Push(std::move(entry));
        }
        result.Set("files", std::move(list));
        PrintJson(result);
        return;
    }
    if (names.empty()) {
        std::printf("No files in \"%s\".\n", app.name().c_str());
        return;
    }
    for (const std::string& n : names) {
        auto attr = Attributes(app, n);
        if (attr)
            std::printf("%-31s  %6u bytes\n", n.c_str(),
                        static_cast<unsigned>(attr->FileSize));  // longer names push on
        else
            std::printf("%s\n", n.c_str());
    }
}

void RunInfo(FileArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    const FILEATTRIBUTE attr = NeedAttributes(app, args.name);
    if (output.json) {
        PrintJson(Described(app.name(), attr));
        return;
    }
    std::printf("File \"%s\" in \"%s\": %u bytes\n", args.name.c_str(), app.name().c_str(),
                static_cast<unsigned>(attr.FileSize));
    std::printf("  read by:     %s (0x%02X)\n", RightsName(attr.ReadRights).c_str(),
                static_cast<unsigned>(attr.ReadRights & 0xFFu));
    std::printf("  written by:  %s (0x%02X)\n", RightsName(attr.WriteRights).c_str(),
                static_cast<unsigned>(attr.WriteRights & 0xFFu));
}

void RunRead(FileArgs& args, const Output& output) {
    Device device(args.token.device);
    Application app(device, args.token.app);
    const FILEATTRIBUTE attr = NeedAttributes(app, args.name);
    if (args.offset > attr.FileSize)
        throw Failure("--offset " + std::to_string(args.offset) + " is past the end of \"" +
                      args.name + "\" (" + std::to_string(attr.FileSize) + " bytes)");
    uint32_t size = attr.FileSize - args.offset;
    if (args.sizeGiven) {
        if (args.size > size)
            throw Failure("the file holds only " + std::to_string(size) + " bytes from offset " +
                          std::to_string(args.offset));
        size = args.size;
    }
    Bytes data(size_t{size} + 1);
    ULONG got = 0;
    std::string text = args.name;
    Check(ORV_ReadFile(app.handle(), text.data(), args.offset, size, data.data(), &got),
          "cannot read \"" + args.name + "\"", FileContext());
    data.resize(std::min<size_t>(got, size));
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("file", args.name);
        result.Set("offset", args.offset);
        result.Set("size", static_cast<int64_t>(data.size()));
        if (args.path == "-")
            result.Set("data_hex", Hex(data));
        else
            WriteOutput(args.path, data);
        PrintJson(result);
        return;
    }
    WriteOutput(args.path, data);
    if (args.path != "-")
        std::printf("Read %zu bytes of \"%s\" into %s.\n", data.size(), args.name.c_str(),
                    args.path.c_str());
}

// The whole of a file's contents.
Bytes ReadWhole(Application& app, const std::string& name, uint32_t size) {
    Bytes data(size_t{size} + 1);
    ULONG got = 0;
    std::string text = name;
    Check(ORV_ReadFile(app.handle(), text.data(), 0, size, data.data(), &got),
          "cannot read \"" + name + "\"", FileContext());
    if (got != size) throw Failure("the token gave a part of \"" + name + "\" only");
    data.resize(size);
    return data;
}

// A file made with `size` bytes and the rights given, holding `contents` at its start.
ULONG MakeWith(Application& app, const std::string& name, uint32_t size, const FILEATTRIBUTE& attr,
               const Bytes& contents) {
    std::string text = name;
    ULONG status =
        ORV_CreateFile(app.handle(), text.data(), size, attr.ReadRights, attr.WriteRights);
    if (status == SAR_OK && !contents.empty())
        status = ORV_WriteFile(app.handle(), text.data(), 0, const_cast<BYTE*>(contents.data()),
                               static_cast<ULONG>(contents.size()));
    return status;
}

// The card cannot grow a file: it is made again, larger, with the same rights and contents. The
// old contents stay here until the new file holds them, and go back into a file of the old size
// if the new one cannot be made.
void Resize(Application& app, const FILEATTRIBUTE& attr, const std::string& name, uint32_t size) {
    // Written back under the user PIN: a file only the administrator may write would be lost.
    if ((attr.WriteRights & SECURE_USER_ACCOUNT) == 0)
        throw Failure("\"" + name + "\" is written by " + RightsName(attr.WriteRights) +
                      " only: --resize makes files again that the user may write");
    const Bytes old = ReadWhole(app, name, attr.FileSize);
    std::string text = name;
    Check(ORV_DeleteFile(app.handle(), text.data()), "cannot make \"" + name + "\" again",
          FileContext());
    const ULONG status = MakeWith(app, name, size, attr, old);
    if (status == SAR_OK) return;
    ORV_DeleteFile(app.handle(), text.data());
    const bool restored = MakeWith(app, name, attr.FileSize, attr, old) == SAR_OK;
    Check(status,
          "cannot make \"" + name + "\" again with " + std::to_string(size) + " bytes" +
              (restored ? " (the old file is back as it was)"
                        : " (and the old one could not be put back)"),
          {{SAR_FILEERR, "the token refused (is there room?)"}});
}

void RunWrite(FileArgs& args, const Output& output) {
    Bytes data = ReadInput(args.path);
    UserSession session(args.token);
    Application& app = session.app;
    auto attr = Attributes(app, args.name);
    bool created = false;
    const uint64_t end = static_cast<uint64_t>(args.offset) + data.size();
    if (!attr) {
        if (!args.create)
            throw Failure("no file \"" + args.name + "\" in \"" + app.name() +
                          "\" (add --create to make it)");
        if (end > kMaxFileSize)
            throw Failure("a file holds at most " + std::to_string(kMaxFileSize) + " bytes");
        Create(app, args.name, std::max<uint32_t>(static_cast<uint32_t>(end), 1));
        created = true;
        attr = NeedAttributes(app, args.name);
    }
    bool resized = false;
    if (end > attr->FileSize) {
        if (!args.resize)
            throw Failure("the data (" + std::to_string(data.size()) + " bytes at offset " +
                          std::to_string(args.offset) + ") do not fit \"" + args.name + "\" (" +
                          std::to_string(attr->FileSize) +
                          " bytes; --resize makes it again larger, with its contents and rights)");
        if (end > kMaxFileSize)
            throw Failure("a file holds at most " + std::to_string(kMaxFileSize) + " bytes");
        Resize(app, *attr, args.name, static_cast<uint32_t>(end));
        resized = true;
    }
    std::string text = args.name;
    uint8_t none = 0;
    Check(ORV_WriteFile(app.handle(), text.data(), args.offset, data.empty() ? &none : data.data(),
                        static_cast<ULONG>(data.size())),
          "cannot write \"" + args.name + "\"", FileContext());
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("file", args.name);
        result.Set("offset", args.offset);
        result.Set("written", static_cast<int64_t>(data.size()));
        result.Set("created", created);
        result.Set("resized", resized);
        PrintJson(result);
        return;
    }
    std::printf("Wrote %zu bytes to \"%s\"%s.\n", data.size(), args.name.c_str(),
                created   ? " (a new file)"
                : resized ? " (made again larger)"
                          : "");
}

void RunDelete(FileArgs& args, const Output& output) {
    UserSession session(args.token);
    Application& app = session.app;
    std::string text = args.name;
    Check(ORV_DeleteFile(app.handle(), text.data()), "cannot delete \"" + args.name + "\"",
          {{SAR_FILEERR, "the token refused (is there a file of that name?)"}});
    if (output.json) {
        Json result = Json::MakeObject();
        result.Set("application", app.name());
        result.Set("file", args.name);
        result.Set("deleted", true);
        PrintJson(result);
        return;
    }
    std::printf("Deleted the file \"%s\".\n", args.name.c_str());
}

using Runner = void (*)(FileArgs&, const Output&);

// One file command: its arguments, the options every one of them has, and its run.
std::shared_ptr<FileArgs> FileCommand(CLI::App* group, const char* name, const char* help,
                                      bool named, bool needsPin, Runner runner,
                                      const Output& output, Action& run, CLI::App** made) {
    auto args = std::make_shared<FileArgs>();
    CLI::App* cmd = group->add_subcommand(name, help);
    if (named)
        AddNamedOperand(cmd, "--file", args->name, "File name (1 to 64 characters)",
                        TextLength(1, kMaxFileName, "a file name"));
    AddAppOption(cmd, args->token);
    AddDeviceOption(cmd, args->token);
    if (needsPin) AddUserPinOption(cmd, args->token);
    cmd->callback([&run, &output, args, runner, cmd, named] {
        if (named) RequireOperand(args->name, "--file");
        const CLI::Option* size = cmd->get_option_no_throw("--size");
        args->sizeGiven = size != nullptr && size->count() > 0;
        run = [&output, args, runner] { runner(*args, output); };
    });
    *made = cmd;
    return args;
}

}  // namespace

void AddFileCommands(CLI::App& app, const Output& output, Action& run) {
    CLI::App* group = app.add_subcommand(
        "file", "Create, list, read, write and delete the files of an application");
    group->require_subcommand(0, 1);
    CLI::App* cmd = nullptr;

    auto create = FileCommand(group, "create", "Create an empty file of a given size", true, true,
                              RunCreate, output, run, &cmd);
    cmd->add_option("--size", create->size, "Size in bytes (1 to 65471)")
        ->required()
        ->check(CLI::Range(uint32_t{1}, kMaxFileSize).description(""))
        ->type_name("BYTES");
    cmd->footer("Needs the user PIN.");

    FileCommand(group, "list", "List the files of the application with their sizes", false, false,
                RunList, output, run, &cmd);
    FileCommand(group, "info", "Show a file's size and access rights", true, false, RunInfo, output,
                run, &cmd);

    auto read = FileCommand(group, "read", "Read a file's contents", true, false, RunRead, output,
                            run, &cmd);
    cmd->add_option("--out,-o", read->path, "Write the contents to FILE (default: standard output)")
        ->type_name("FILE");
    cmd->add_option("--offset", read->offset, "Start at this byte (default 0)")->type_name("N");
    cmd->add_option("--size", read->size, "Read this many bytes (default: up to the end)")
        ->type_name("BYTES");
    cmd->footer("With --json and standard output, the contents are printed as hex.");

    auto write = FileCommand(group, "write", "Write contents into a file", true, true, RunWrite,
                             output, run, &cmd);
    cmd->add_option("--in,-i", write->path, "Take the contents from FILE (default: standard input)")
        ->type_name("FILE");
    cmd->add_option("--offset", write->offset, "Start at this byte (default 0)")->type_name("N");
    cmd->add_flag("--create", write->create, "Make the file, sized to fit, if it does not exist");
    cmd->add_flag("--resize", write->resize,
                  "Make the file again larger if the data do not fit, keeping its contents and "
                  "rights");
    cmd->footer("Needs the user PIN.");

    FileCommand(group, "delete", "Delete a file", true, true, RunDelete, output, run, &cmd);
    cmd->footer("Needs the user PIN.");
}

}  // namespace orv::tool
