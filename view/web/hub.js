// One events connection for every view of a browser: a browser opens at most six HTTP/1.1
// connections to a server, so a connection per view would starve the views beyond six.  The
// hub holds one EventSource watching the union of the names its clients show, and tells each
// client about its own names.  It runs in a SharedWorker, or in the tab elected to lead.
//
// To clients: {type: 'open', names} (the stream now covers these names: a change before this
// was not seen, so fetch them), {type: 'change', name}, {type: 'beat', at, heartbeats} (the
// server is alive; heartbeats: whether it sends them), {type: 'down'}.

import {quoted} from './api.js';

const RETRY_MS = 2000; // after the server refused the stream, or the stream closed for good
const CLOSED = 2; // EventSource.CLOSED, also where the global is missing
const MAX_NAMES = 64; // names one stream watches; the views of others poll
const MISSING_MS = 10000; // how long a name the server does not know stays out of the stream
const FORGET_MS = 180000; // a client silent this long is gone (a tab that crashed)

export function createHub(url = '/api/events') {
    const clients = new Map(); // id -> {names: Set, send}
    let current = null; // {source, names: Set, open}
    let pending = null; // the stream that replaces current once open
    let retry = null, heartbeats = false;
    const missing = new Map(); // name -> until when it stays out

    const union = () => {
        const now = Date.now();
        const all = new Set([...clients.values()].flatMap((c) => [...c.names]));
        return [...all].filter((n) => !(missing.get(n) > now)).sort().slice(0, MAX_NAMES);
    };
    const keyOf = (names) => names.join('\n');

    function tell(names) { // clients, each of the names it watches among these
        for (const c of clients.values()) {
            const mine = [...c.names].filter((n) => names.has(n));
            if (mine.length) c.send({type: 'open', names: mine});
        }
    }

    function beat() {
        for (const c of clients.values()) c.send({type: 'beat', at: Date.now(), heartbeats});
    }

    function connect() {
        clearTimeout(retry);
        retry = null;
        const names = union();
        const key = keyOf(names);
        if (pending && pending.key === key) return;
        if (pending) pending.source.close();
        pending = null;
        if (current && current.key === key && current.source.readyState !== CLOSED) return;
        if (!names.length) {
            if (current) current.source.close();
            current = null;
            return;
        }
        const query = names.map((n) => `watch=${encodeURIComponent(n)}`).join('&');
        const source = new EventSource(`${url}?${query}`);
        const stream = {source, key, names: new Set(names), open: false};
        pending = stream;
        source.addEventListener('open', () => {
            // The old stream stays until this one is open, so that its names lose no change:
            // only names it did not cover, or all after a break, must be fetched again.
            const before = current && current !== stream && current.open ? current.names : new Set();
            if (pending === stream) {
                if (current && current !== stream) current.source.close();
                current = stream;
                pending = null;
            }
            if (current !== stream) return;
            stream.open = true;
            tell(new Set([...stream.names].filter((n) => !before.has(n))));
            beat();
        });
        source.addEventListener('change', (e) => {
            let name;
            try {
                name = JSON.parse(e.data).name;
            } catch (err) {
                return;
            }
            for (const c of clients.values())
                if (c.names.has(name)) c.send({type: 'change', name});
            beat();
        });
        source.addEventListener('heartbeat', () => {
            heartbeats = true;
            beat();
        });
        source.addEventListener('error', () => {
            if (stream !== current) { // refused: the old stream, if any, goes on meanwhile
                if (source.readyState === CLOSED && pending === stream) {
                    pending = null;
                    findMissing(names).then(() => (retry = setTimeout(connect, RETRY_MS)));
                }
                return;
            }
            stream.open = false;
            for (const c of clients.values()) c.send({type: 'down'});
            // EventSource retries a broken stream by itself, but gives up on a refusal.
            if (source.readyState === CLOSED) retry = setTimeout(connect, RETRY_MS);
        });
    }

    // A stream is refused as a whole when one of its names is no spectrum (deleted, not yet
    // created): those names stay out of it for a while, and their views poll.
    async function findMissing(names) {
        await Promise.all(names.map(async (n) => {
            try {
                const r = await fetch(`/api/spectra/${quoted(n)}`, {method: 'HEAD', cache: 'no-store'});
                if (r.status === 404) missing.set(n, Date.now() + MISSING_MS);
            } catch (e) {
                // the server is down: the retry finds out again
            }
        }));
    }

    // Clients that leave without a word (a crashed tab) are forgotten after a while; the others
    // repeat their names now and then.
    setInterval(() => {
        const now = Date.now();
        let gone = false;
        for (const [id, c] of clients) {
            if (now - c.seen > FORGET_MS) {
                clients.delete(id);
                gone = true;
            }
        }
        if (gone) reconnectSoon();
    }, 30000);

    let scheduled = false;
    function reconnectSoon() { // several clients changing at once make one new stream
        if (scheduled) return;
        scheduled = true;
        setTimeout(() => {
            scheduled = false;
            connect();
        }, 20);
    }

    return {
        watch(id, names, send) {
            const c = clients.get(id) || {names: new Set(), send};
            c.send = send;
            c.seen = Date.now();
            // A name named again is tried again: it may exist by now.
            for (const n of names) missing.delete(n);
            const added = names.filter((n) => !c.names.has(n));
            c.names = new Set(names);
            clients.set(id, c);
            // Names the open stream covers already are ready now; the others when a stream
            // with them opens.
            if (current && current.open) {
                const ready = added.filter((n) => current.names.has(n));
                if (ready.length) send({type: 'open', names: ready});
                send({type: 'beat', at: Date.now(), heartbeats});
            } else if (current) {
                send({type: 'down'});
            }
            reconnectSoon();
        },
        leave(id) {
            clients.delete(id);
            reconnectSoon();
        },
        streams() {
            return (current ? 1 : 0) + (pending ? 1 : 0);
        },
    };
}
