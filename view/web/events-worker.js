// The SharedWorker that holds the one events connection of all the page's tabs.
import {createHub} from './hub.js';

const hub = createHub();
let next = 0;

self.onconnect = (event) => {
    const port = event.ports[0];
    const id = ++next;
    const send = (message) => port.postMessage(message);
    port.onmessage = (e) => {
        const m = e.data || {};
        if (m.type === 'watch') hub.watch(id, Array.isArray(m.names) ? m.names.map(String) : [], send);
        else if (m.type === 'leave') hub.leave(id);
        else if (m.type === 'ping') send({type: 'pong', streams: hub.streams()});
    };
    port.start();
};
