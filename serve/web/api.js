// The server's JSON API: each reply fetched once, failures as errors that say why.

export class ApiError extends Error {
    constructor(message, status) {
        super(message);
        this.status = status;
    }
}

// A spectrum's name in a URL: each component encoded, the slashes kept.
export function quoted(name) {
    return name.split('/').map(encodeURIComponent).join('/');
}

// The reply of url as JSON; a reply that does not come within timeout ms is a failure too,
// so that a stalled server shows as one.
export async function getJSON(url, timeout = 8000) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeout);
    try {
        const response = await fetch(url, {cache: 'no-store', signal: abort.signal});
        const text = await response.text();
        let body = null;
        try {
            body = JSON.parse(text);
        } catch (e) {
            if (response.ok) throw new ApiError(`${url}: not JSON`, response.status);
        }
        if (!response.ok) {
            const why = body && (body.reason || body.message);
            throw new ApiError(`${why || response.statusText} (${(body && body.code) || response.status})`,
                               response.status);
        }
        return body;
    } catch (e) {
        if (e.name === 'AbortError') throw new ApiError('the server did not answer', 0);
        if (e instanceof ApiError) throw e;
        throw new ApiError(`the server cannot be reached (${e.message})`, 0);
    } finally {
        clearTimeout(timer);
    }
}

export function listSpectra(pattern) {
    return getJSON(`/api/spectra?pattern=${encodeURIComponent(pattern)}`);
}

// The colour map and the tick rule to draw by.
export function style() {
    return getJSON('/api/style');
}

export function describe(name, timeout) {
    return getJSON(`/api/spectra/${quoted(name)}`, timeout);
}

// Counts of a window: {base, range, rebin} per dimension (base2... for the second).
export function counts(name, window) {
    const q = Object.entries(window).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
    return getJSON(`/api/spectra/${quoted(name)}/counts${q ? '?' + q : ''}`);
}
