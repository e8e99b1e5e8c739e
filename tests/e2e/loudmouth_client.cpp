// A small chat client on loudmouth for the end-to-end test, driven by the
// line protocol of line_client.h. Loudmouth writes the XML declaration and
// the stream header in two writes, as chat programs built on it do. Plain
// TCP: the server offers no STARTTLS.
//
// usage: loudmouth_client HOST PORT JID PASSWORD
#include <loudmouth/loudmouth.h>

#include "line_client.h"

using line_client::Emit;

namespace {

class Bot {
public:
    explicit Bot(const line_client::Arguments& args)
        : args_(args),
          loop_(g_main_loop_new(nullptr, FALSE)),
          connection_(lm_connection_new(args.host.c_str())),
          commands_([this](const std::vector<std::string>& f) { Command(f); })
    {
        lm_connection_set_port(connection_, args.port);
        lm_connection_set_jid(connection_, args.Bare().c_str());
        LmMessageHandler* handler = lm_message_handler_new(&Bot::OnMessage, this, nullptr);
        lm_connection_register_message_handler(connection_, handler, LM_MESSAGE_TYPE_MESSAGE,
                                               LM_HANDLER_PRIORITY_NORMAL);
        lm_message_handler_unref(handler);
        lm_connection_set_disconnect_function(connection_, &Bot::OnDisconnect, this, nullptr);
    }
    ~Bot()
    {
        lm_connection_unref(connection_);
        g_main_loop_unref(loop_);
    }
    Bot(const Bot&) = delete;
    Bot& operator=(const Bot&) = delete;

    int Run()
    {
        GError* error = nullptr;
        if (!lm_connection_open(connection_, &Bot::OnOpen, this, nullptr, &error))
            return Fail("open", error);
        g_main_loop_run(loop_);
        return failed_ ? 1 : 0;
    }

private:
    int Fail(const char* step, GError* error)
    {
        Emit({"DISCONNECTED", std::string(step) + (error ? std::string(": ") + error->message : std::string())});
        if (error)
            g_error_free(error);
        failed_ = true;
        g_main_loop_quit(loop_);
        return 1;
    }

    static void OnOpen(LmConnection* connection, gboolean ok, gpointer data)
    {
        auto* self = static_cast<Bot*>(data);
        if (!ok) {
            self->Fail("connect", nullptr);
            return;
        }
        GError* error = nullptr;
        if (!lm_connection_authenticate(connection, self->args_.User().c_str(), self->args_.password.c_str(),
                                        self->args_.Resource().c_str(), &Bot::OnAuthenticated, self, nullptr, &error))
            self->Fail("authenticate", error);
    }

    static void OnAuthenticated(LmConnection*, gboolean ok, gpointer data)
    {
        auto* self = static_cast<Bot*>(data);
        if (!ok) {
            self->Fail("authentication", nullptr);
            return;
        }
        Emit({"CONNECTED"});
    }

    static void OnDisconnect(LmConnection*, LmDisconnectReason reason, gpointer data)
    {
        auto* self = static_cast<Bot*>(data);
        if (!self->quitting_) {
            Emit({"DISCONNECTED", std::to_string(static_cast<int>(reason))});
            self->failed_ = true;
        }
        g_main_loop_quit(self->loop_);
    }

    static LmHandlerResult OnMessage(LmMessageHandler*, LmConnection*, LmMessage* message, gpointer)
    {
        LmMessageNode* body = lm_message_node_get_child(message->node, "body");
        const gchar* text = body ? lm_message_node_get_value(body) : nullptr;
        if (text) {
            const gchar* from = lm_message_node_get_attribute(message->node, "from");
            Emit({"MESSAGE", from ? from : "", text});
        }
        return LM_HANDLER_RESULT_REMOVE_MESSAGE;
    }

    void Send(LmMessage* message)
    {
        GError* error = nullptr;
        if (!lm_connection_send(connection_, message, &error))
            Fail("send", error);
        lm_message_unref(message);
    }

    void Command(const std::vector<std::string>& f)
    {
        if (f.empty() || f[0] == "quit") {
            Quit();
        } else if (f[0] == "status" && f.size() == 2) {
            // The presence every subscriber receives, with a status text.
            LmMessage* presence = lm_message_new(nullptr, LM_MESSAGE_TYPE_PRESENCE);
            lm_message_node_add_child(presence->node, "status", f[1].c_str());
            Send(presence);
        } else if (f[0] == "message" && f.size() == 3) {
            LmMessage* message =
                lm_message_new_with_sub_type(f[1].c_str(), LM_MESSAGE_TYPE_MESSAGE, LM_MESSAGE_SUB_TYPE_CHAT);
            lm_message_node_add_child(message->node, "body", f[2].c_str());
            Send(message);
        } else {
            Emit({"BADCOMMAND", f[0]});
        }
    }

    void Quit()
    {
        quitting_ = true;
        if (lm_connection_is_open(connection_))
            lm_connection_close(connection_, nullptr);
        g_main_loop_quit(loop_);
    }

    line_client::Arguments args_;
    GMainLoop* loop_;
    LmConnection* connection_;
    line_client::Commands commands_;
    bool quitting_ = false;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    Bot bot(line_client::ParseArguments(argc, argv));
    return bot.Run();
}
