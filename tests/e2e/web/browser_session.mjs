// Drives Converse.js in headless Chromium through one short session: log in
// (over WebSocket or BOSH, as the page's URL says), set a presence status,
// send a message to a peer, and give a room of its own a subject. Prints one JSON line with what
// happened; exits non-zero when a step failed.
//
// usage: node browser_session.mjs CONFIG_JSON   ({"chromium", "url", "peer", "body", "status", "room", "subject", "insecure", "domain"})
import { chromium } from 'playwright-core';

const config = JSON.parse(process.argv[2]);
const result = { steps: [] };
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
let browser;
try {
    // Over HTTPS the chat domain names this machine, so that the handshake
    // names it too; the proxy shows the test CA's certificate for it.
    if (config.insecure)
        args.push('--host-resolver-rules=MAP ' + config.domain + ' 127.0.0.1', '--ignore-certificate-errors');
    browser = await chromium.launch({ executablePath: config.chromium, args });
    const page = await browser.newPage({ ignoreHTTPSErrors: Boolean(config.insecure) });
    // The page may name outside addresses (sponsors' logos): nothing leaves this machine.
    await page.route((url) => !['127.0.0.1', 'localhost', config.domain].includes(url.hostname),
                     (route) => route.abort());
    page.on('console', (message) => {
        if (message.type() === 'error')
            console.error('page: ' + message.text());
    });
    await page.goto(config.url);
    await page.waitForFunction(() => window.e2eConverse && window.e2eConverse.api.connection.connected(), null,
                               { timeout: 30000 });
    result.steps.push('connected');
    // Each step of the page within a bounded time.
    const step = (name, run, argument) =>
        Promise.race([page.evaluate(run, argument).then(() => result.steps.push(name)),
                      new Promise((_, reject) => setTimeout(() => reject(new Error(name + ' took too long')), 20000))]);
    await step('status', (status) => window.e2eConverse.api.user.status.set('online', status), config.status);
    // The message goes out through the client's own connection, as its chat
    // view would send it.
    await step('message', ({ peer, body }) => {
        const { $msg } = window.converse.env;
        window.e2eConverse.api.send($msg({ to: peer, type: 'chat' }).c('body').t(body).tree());
    }, { peer: config.peer, body: config.body });
    // A room of its own: joined, made an instant room, and given a subject.
    await step('room', async ({ room, subject }) => {
        const { $pres, $iq, $msg } = window.converse.env;
        const api = window.e2eConverse.api;
        const pause = () => new Promise((resolve) => setTimeout(resolve, 800));
        api.send($pres({ to: room + '/browser' }).c('x', { xmlns: 'http://jabber.org/protocol/muc' }).tree());
        await pause();
        api.send($iq({ to: room, type: 'set', id: 'instant-room' })
                     .c('query', { xmlns: 'http://jabber.org/protocol/muc#owner' })
                     .c('x', { xmlns: 'jabber:x:data', type: 'submit' }).tree());
        await pause();
        api.send($msg({ to: room, type: 'groupchat' }).c('subject').t(subject).tree());
    }, { room: config.room, subject: config.subject });
    await page.waitForTimeout(1500);
    result.ok = true;
} catch (error) {
    result.ok = false;
    result.error = String(error).slice(0, 800);
} finally {
    if (browser)
        await browser.close();
}
console.log(JSON.stringify(result));
process.exit(result.ok ? 0 : 1);
