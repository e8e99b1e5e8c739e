// A small chat client on gloox, driven line by line for the end-to-end test.
// gloox negotiates zlib stream compression by itself when the server offers
// it. TLS is off, or with a CA file required, trusting that CA only and
// checking the certificate for the JID's domain.
//
// usage: gloox_client HOST PORT JID PASSWORD VERSION_NAME VERSION VERSION_OS [CA_FILE]
//
// Commands on standard input, fields separated by tabs:
//   presence TO STATUS | message TO SUBJECT BODY | vcard FN NICK DESC | quit
// Events on standard output, one a line, fields separated by tabs:
//   CONNECTED compressed(0|1) tls(0|1) | ROSTER JID NAME | ROSTERDONE | MESSAGE FROM SUBJECT BODY
//   INVITE ROOM REASON | PRESENCE FROM STATUS | VCARDSTORED | DISCONNECTED CODE
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gloox/client.h>
#include <gloox/connectionlistener.h>
#include <gloox/connectiontcpclient.h>
#include <gloox/disco.h>
#include <gloox/message.h>
#include <gloox/messagehandler.h>
#include <gloox/mucinvitationhandler.h>
#include <gloox/presence.h>
#include <gloox/presencehandler.h>
#include <gloox/rostermanager.h>
#include <gloox/tlsdefault.h>
#include <gloox/vcard.h>
#include <gloox/vcardhandler.h>
#include <gloox/vcardmanager.h>

#include "line_io.h"

using namespace gloox;

namespace {

using line_client::Emit;
using line_client::Split;

class Invitations : public MUCInvitationHandler {
public:
    explicit Invitations(ClientBase* parent) : MUCInvitationHandler(parent) { }
    void handleMUCInvitation(const JID& room, const JID&, const std::string& reason, const std::string&,
                             const std::string&, bool, const std::string&) override
    {
        Emit({"INVITE", room.bare(), reason});
    }
};

class Bot : public ConnectionListener,
            public MessageHandler,
            public PresenceHandler,
            public RosterListener,
            public VCardHandler {
public:
    Bot(const std::string& host, int port, const std::string& jid, const std::string& password,
        const std::string& caFile)
        : client_(JID(jid), password, port)
    {
        // The socket goes to host; the TLS name stays the JID's domain.
        client_.setConnectionImpl(new ConnectionTCPClient(&client_, client_.logInstance(), host, port));
        if (caFile.empty()) {
            client_.setTls(TLSDisabled);
        } else {
            client_.setTls(TLSRequired);
            client_.setCACerts({caFile});
            // The client made its TLS layer before it knew the CA: a new one
            // that trusts it, checking the certificate for the JID's domain.
            TLSDefault* tls = new TLSDefault(&client_, JID(jid).server());
            tls->init();
            tls->setCACerts({caFile});  // its init() leaves the CA list out
            client_.setEncryptionImpl(tls);
        }
        client_.setCompression(true);
        client_.registerConnectionListener(this);
        client_.registerMessageHandler(this);
        client_.registerPresenceHandler(this);
        client_.rosterManager()->registerRosterListener(this, false);
        invitations_ = new Invitations(&client_);
        client_.registerMUCInvitationHandler(invitations_);
        vcards_ = new VCardManager(&client_);
    }
    ~Bot() override { delete vcards_; }

    void SetVersion(const std::string& name, const std::string& version, const std::string& os)
    {
        client_.disco()->setVersion(name, version, os);
    }

    int Run()
    {
        if (!client_.connect(false)) {
            Emit({"DISCONNECTED", "connect"});
            return 1;
        }
        std::string input;
        while (!disconnected_) {
            ConnectionError e = client_.recv(50000);
            if (e != ConnNoError) {
                if (!disconnected_)
                    Emit({"DISCONNECTED", std::to_string(e)});
                break;
            }
            pollfd p {0, POLLIN, 0};
            while (!stdinClosed_ && poll(&p, 1, 0) > 0) {
                char buf[65536];
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    stdinClosed_ = true;
                    break;
                }
                input.append(buf, static_cast<size_t>(n));
                size_t nl;
                while ((nl = input.find('\n')) != std::string::npos) {
                    Command(Split(input.substr(0, nl)));
                    input.erase(0, nl + 1);
                }
            }
            if (stdinClosed_ && !disconnected_) {
                client_.disconnect();
                break;
            }
        }
        return 0;
    }

    // ConnectionListener
    void onConnect() override { Emit({"CONNECTED", compressing_ ? "1" : "0", secure_ ? "1" : "0"}); }
    void onDisconnect(ConnectionError e) override
    {
        disconnected_ = true;
        Emit({"DISCONNECTED", std::to_string(e)});
    }
    bool onTLSConnect(const CertInfo& info) override
    {
        secure_ = info.status == CertOk;
        if (!secure_)
            Emit({"TLSREFUSED", std::to_string(info.status), info.server});
        return secure_;
    }
    void onStreamEvent(StreamEvent event) override
    {
        if (event == StreamEventCompression)
            compressing_ = true;
    }

    // MessageHandler
    void handleMessage(const Message& msg, MessageSession*) override
    {
        if (!msg.body().empty())
            Emit({"MESSAGE", msg.from().full(), msg.subject(), msg.body()});
    }

    // PresenceHandler
    void handlePresence(const Presence& presence) override
    {
        if (!presence.status().empty())
            Emit({"PRESENCE", presence.from().full(), presence.status()});
    }

    // RosterListener
    void handleItemAdded(const JID&) override { }
    void handleItemSubscribed(const JID&) override { }
    void handleItemRemoved(const JID&) override { }
    void handleItemUpdated(const JID&) override { }
    void handleItemUnsubscribed(const JID&) override { }
    void handleRoster(const Roster& roster) override
    {
        for (const auto& entry : roster)
            Emit({"ROSTER", entry.first, entry.second->name()});
        Emit({"ROSTERDONE"});
    }
    void handleRosterPresence(const RosterItem&, const std::string&, Presence::PresenceType,
                              const std::string&) override
    {
    }
    void handleSelfPresence(const RosterItem&, const std::string&, Presence::PresenceType, const std::string&) override
    {
    }
    bool handleSubscriptionRequest(const JID&, const std::string&) override { return false; }
    bool handleUnsubscriptionRequest(const JID&, const std::string&) override { return false; }
    void handleNonrosterPresence(const Presence& presence) override { handlePresence(presence); }
    void handleRosterError(const IQ&) override { Emit({"ROSTERERROR"}); }

    // VCardHandler
    void handleVCard(const JID&, const VCard*) override { }
    void handleVCardResult(VCardContext context, const JID&, StanzaError error) override
    {
        if (context == StoreVCard)
            Emit({error == StanzaErrorUndefined ? "VCARDSTORED" : "VCARDERROR"});
    }

private:
    void Command(const std::vector<std::string>& f)
    {
        if (f.empty())
            return;
        if (f[0] == "presence" && f.size() == 3) {
            Presence p(Presence::Available, JID(f[1]), f[2]);
            client_.send(p);
        } else if (f[0] == "message" && f.size() == 4) {
            Message m(Message::Normal, JID(f[1]), f[3], f[2]);
            client_.send(m);
        } else if (f[0] == "vcard" && f.size() == 4) {
            VCard* v = new VCard();
            v->setFormattedname(f[1]);
            v->setNickname(f[2]);
            v->setDesc(f[3]);
            vcards_->storeVCard(v, this);
        } else if (f[0] == "quit") {
            client_.disconnect();
        } else {
            Emit({"BADCOMMAND", f[0]});
        }
    }

    Client client_;
    Invitations* invitations_ = nullptr;
    VCardManager* vcards_ = nullptr;
    bool compressing_ = false;
    bool secure_ = false;
    bool disconnected_ = false;
    bool stdinClosed_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr, "usage: gloox_client HOST PORT JID PASSWORD VERSION_NAME VERSION VERSION_OS [CA_FILE]\n");
        return 2;
    }
    Bot bot(argv[1], std::atoi(argv[2]), argv[3], argv[4], argc == 9 ? argv[8] : "");
    bot.SetVersion(argv[5], argv[6], argv[7]);
    return bot.Run();
}
