// A small headless chat client on libpurple's core and its XMPP protocol
// plug-in for the end-to-end test, driven by the line protocol of
// line_client.h. libpurple writes the XML declaration and the stream header
// in two writes. Plain TCP (TLS only when offered, and the server offers
// none), PLAIN authentication allowed in the clear. Its settings live in a
// private folder removed at the end.
//
// usage: purple_client HOST PORT JID PASSWORD
#include <purple.h>

#include <filesystem>

#include "line_client.h"

using line_client::Emit;

namespace {

const char kUi[] = "e2e-test";

// libpurple's event loop on GLib's: timeouts as they are, descriptors as
// watches on IO channels.
struct InputWatch {
    PurpleInputFunction function;
    gpointer data;
};

gboolean InputReady(GIOChannel* channel, GIOCondition condition, gpointer data)
{
    auto* watch = static_cast<InputWatch*>(data);
    int cond = 0;
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))
        cond |= PURPLE_INPUT_READ;
    if (condition & (G_IO_OUT | G_IO_HUP | G_IO_ERR))
        cond |= PURPLE_INPUT_WRITE;
    watch->function(watch->data, g_io_channel_unix_get_fd(channel), static_cast<PurpleInputCondition>(cond));
    return TRUE;
}

guint InputAdd(int fd, PurpleInputCondition condition, PurpleInputFunction function, gpointer data)
{
    int cond = 0;
    if (condition & PURPLE_INPUT_READ)
        cond |= G_IO_IN | G_IO_HUP | G_IO_ERR;
    if (condition & PURPLE_INPUT_WRITE)
        cond |= G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;
    GIOChannel* channel = g_io_channel_unix_new(fd);
    auto* watch = new InputWatch {function, data};
    guint id = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(cond), InputReady, watch,
                                   [](gpointer w) { delete static_cast<InputWatch*>(w); });
    g_io_channel_unref(channel);
    return id;
}

PurpleEventLoopUiOps kEventLoop = {
    g_timeout_add,         g_source_remove, InputAdd, g_source_remove, nullptr,
    g_timeout_add_seconds, nullptr,         nullptr,  nullptr,
};

class Bot {
public:
    explicit Bot(const line_client::Arguments& args)
        : args_(args), loop_(g_main_loop_new(nullptr, FALSE)), settings_(MakeSettingsFolder())
    {
        purple_util_set_user_dir(settings_.c_str());
        // E2E_PURPLE_DEBUG=1 shows libpurple's debug log on standard error.
        g_set_print_handler([](const gchar* text) { std::fputs(text, stderr); });
        purple_debug_set_enabled(g_getenv("E2E_PURPLE_DEBUG") != nullptr);
        purple_eventloop_set_ui_ops(&kEventLoop);
        if (!purple_core_init(kUi)) {
            Emit({"DISCONNECTED", "libpurple did not start"});
            std::exit(1);
        }
        purple_set_blist(purple_blist_new());
        ConnectSignals();
    }
    ~Bot()
    {
        purple_core_quit();
        g_main_loop_unref(loop_);
        std::error_code ignored;
        std::filesystem::remove_all(settings_, ignored);
    }
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    int Run()
    {
        account_ = purple_account_new(args_.jid.c_str(), "prpl-jabber");
        purple_account_set_password(account_, args_.password.c_str());
        purple_account_set_string(account_, "connect_server", args_.host.c_str());
        purple_account_set_int(account_, "port", static_cast<int>(args_.port));
        purple_account_set_string(account_, "connection_security", "opportunistic_tls");
        purple_account_set_bool(account_, "auth_plain_in_clear", TRUE);
        purple_accounts_add(account_);
        purple_account_set_enabled(account_, kUi, TRUE);
        purple_savedstatus_activate(purple_savedstatus_new(nullptr, PURPLE_STATUS_AVAILABLE));
        line_client::Commands commands([this](const std::vector<std::string>& f) { Command(f); });
        g_main_loop_run(loop_);
        return failed_ ? 1 : 0;
    }

private:
    static std::string MakeSettingsFolder()
    {
        gchar* dir = g_dir_make_tmp("purple-client-XXXXXX", nullptr);
        if (!dir) {
            std::fprintf(stderr, "cannot make a settings folder\n");
            std::exit(1);
        }
        std::string path(dir);
        g_free(dir);
        return path;
    }

    void ConnectSignals()
    {
        purple_signal_connect(purple_connections_get_handle(), "signed-on", this, PURPLE_CALLBACK(&Bot::SignedOn),
                              this);
        purple_signal_connect(purple_connections_get_handle(), "connection-error", this,
                              PURPLE_CALLBACK(&Bot::ConnectionError), this);
        purple_signal_connect(purple_conversations_get_handle(), "received-im-msg", this,
                              PURPLE_CALLBACK(&Bot::ReceivedIm), this);
    }

    static void SignedOn(PurpleConnection*, gpointer) { Emit({"CONNECTED"}); }

    static void ConnectionError(PurpleConnection*, PurpleConnectionError, const char* description, gpointer data)
    {
        auto* self = static_cast<Bot*>(data);
        Emit({"DISCONNECTED", description ? description : "connection error"});
        self->failed_ = true;
        g_main_loop_quit(self->loop_);
    }

    static void ReceivedIm(PurpleAccount*, const char* sender, const char* message, PurpleConversation*,
                           PurpleMessageFlags, gpointer)
    {
        // libpurple hands on the body as HTML.
        gchar* text = purple_markup_strip_html(message ? message : "");
        Emit({"MESSAGE", sender ? sender : "", text});
        g_free(text);
    }

    void Command(const std::vector<std::string>& f)
    {
        if (f.empty() || f[0] == "quit") {
            Quit();
        } else if (f[0] == "status" && f.size() == 2) {
            // The presence every subscriber receives, with a status text.
            purple_account_set_status(account_, "available", TRUE, "message", f[1].c_str(), nullptr);
        } else if (f[0] == "message" && f.size() == 3) {
            PurpleConversation* conversation = purple_conversation_new(PURPLE_CONV_TYPE_IM, account_, f[1].c_str());
            gchar* html = g_markup_escape_text(f[2].c_str(), -1);
            purple_conv_im_send(PURPLE_CONV_IM(conversation), html);
            g_free(html);
        } else {
            Emit({"BADCOMMAND", f[0]});
        }
    }

    void Quit()
    {
        // Disabling the account closes the stream and the connection.
        purple_account_set_enabled(account_, kUi, FALSE);
        g_main_loop_quit(loop_);
    }

    line_client::Arguments args_;
    GMainLoop* loop_;
    std::string settings_;
    PurpleAccount* account_ = nullptr;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    Bot bot(line_client::ParseArguments(argc, argv));
    return bot.Run();
}
