// A view's side of the shared events: it names what it shows and hears of changes, through a
// SharedWorker where the browser has one, else through the tab that won the election among
// the page's tabs (BroadcastChannel and Web Locks), else through a stream of its own.

import {createHub} from './hub.js';

const REPEAT_MS = 30000; // names repeated, so that a hub forgets only tabs that are gone

export function connectEvents(onMessage) {
    let link = null;
    if (typeof SharedWorker === 'function') {
        try {
            link = viaWorker(onMessage);
        } catch (e) {
            link = null; // a browser that refuses module workers
        }
    }
    if (!link && typeof BroadcastChannel === 'function' && navigator.locks) link = viaLeader(onMessage);
    if (!link) link = viaOwnStream(onMessage);
    let names = [];
    const timer = setInterval(() => link.watch(names), REPEAT_MS);
    addEventListener('pagehide', () => link.leave());
    return {
        kind: link.kind,
        watch(n) {
            names = n;
            link.watch(n);
        },
        close() {
            clearInterval(timer);
            link.leave();
        },
    };
}

function viaWorker(onMessage) {
    const worker = new SharedWorker(new URL('./events-worker.js', import.meta.url),
                                    {type: 'module', name: 'spectra-events'});
    worker.port.onmessage = (e) => onMessage(e.data);
    worker.port.start();
    return {
        kind: 'shared worker',
        watch: (names) => worker.port.postMessage({type: 'watch', names}),
        leave: () => worker.port.postMessage({type: 'leave'}),
    };
}

// The tab holding the lock runs the hub; the others talk to it over the channel.  When it
// closes, the lock passes to another tab, which asks every tab for its names.
function viaLeader(onMessage) {
    const id = `${Date.now()}.${Math.random()}`;
    const channel = new BroadcastChannel('spectra-events');
    let hub = null, names = [];
    const ask = () => channel.postMessage({to: 'hub', from: id, type: 'watch', names});
    channel.onmessage = (e) => {
        const m = e.data || {};
        if (m.to === 'hub' && hub) {
            const reply = (msg) => channel.postMessage({...msg, to: m.from});
            if (m.type === 'watch') hub.watch(m.from, m.names, reply);
            else if (m.type === 'leave') hub.leave(m.from);
        } else if (m.to === id) {
            onMessage(m);
        } else if (m.to === '*' && m.type === 'leader' && !hub) {
            ask();
        }
    };
    navigator.locks.request('spectra-events-leader', () => new Promise(() => {
        hub = createHub();
        hub.watch(id, names, onMessage);
        channel.postMessage({to: '*', type: 'leader'});
    }));
    return {
        kind: 'shared by the leading tab',
        watch(n) {
            names = n;
            if (hub) hub.watch(id, n, onMessage);
            else ask();
        },
        leave() {
            if (hub) hub.leave(id);
            else channel.postMessage({to: 'hub', from: id, type: 'leave'});
        },
    };
}

function viaOwnStream(onMessage) {
    const hub = createHub();
    return {
        kind: 'own stream',
        watch: (names) => hub.watch('self', names, onMessage),
        leave: () => hub.leave('self'),
    };
}
