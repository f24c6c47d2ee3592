/* The gateway's page in Cockpit: wrenlink's input and output, sablewatch's
 * tunnels and wrenlink's settings, all through the bus client (`ubus`) and
 * the settings tool (`wrenlink-config`) that the bridge runs for us.
 *
 * One state record, kept current by one long-lived `ubus listen` and read
 * again whole (gpio info, conns, sas) whenever the bus, wrenlink or
 * sablewatch comes back. Whether the bus is there is told by a connection
 * to its socket held open by the bridge: the listener does not notice a
 * bus daemon that went away. Nothing is polled; the one timer that runs
 * while something is shown ticks the countdown and the "for N s" texts. */
"use strict";

const SOCKET = "/run/ubus/ubus.sock";
const READ_GROUP = "wrenlink-read";
const CONTROL_GROUP = "wrenlink-control";
const SUPER = { superuser: "try", err: "message" };
const RETRY_MS = [500, 1000, 2000, 4000];

const state = {
    bus: "unknown",          // "up" | "down" | "unknown"
    gpio: null,              // gpio info, kept current by events
    gpioAt: 0,               // performance.now() of the reading ("since" counts from it)
    gpioProblem: "",
    revertAt: 0,             // performance.now() when the soonest pending toggle fires, 0: none
    conns: [],               // names, as conns lists them
    tunnels: {},             // name -> { up, sa } (sa: the IKE SA from sas, or null)
    ipsecProblem: "",
    user: null,
    admin: false,
    settings: null,          // wrenlink-config show
    settingsProblem: "",
};

const $ = (id) => document.getElementById(id);

/* ---- the look: the shell's dark theme where it offers one ------------- */

// The shell keeps its style choice ("auto", "light", "dark") in local
// storage under "shell:style" and tells its pages when it changes.
function applyTheme() {
    let style = "auto";
    try { style = localStorage.getItem("shell:style") || "auto"; } catch (e) { /* storage refused */ }
    const dark = style === "dark" ||
        (style === "auto" && window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
    document.documentElement.classList.toggle("pf-theme-dark", dark);
}
applyTheme();
window.addEventListener("storage", (ev) => { if (ev.key === "shell:style") applyTheme(); });
window.addEventListener("cockpit-style", applyTheme);
if (window.matchMedia)
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);

/* ---- words ------------------------------------------------------------ */

function plural(n, one, many) { return n + " " + (n === 1 ? one : many); }

function duration(s) {
    s = Math.max(0, Math.floor(s));
    if (s < 90) return plural(s, "second", "seconds");
    if (s < 5400) return plural(Math.round(s / 60), "minute", "minutes");
    if (s < 129600) return plural(Math.round(s / 3600), "hour", "hours");
    return plural(Math.round(s / 86400), "day", "days");
}

function clock(iso) {
    const d = new Date(iso);
    // A router without a clock shows 1970 until NTP: leave the time out.
    if (isNaN(d) || d.getUTCFullYear() < 2000) return "";
    return d.toLocaleString();
}

const CAUSES = { start: "when wrenlink started", sms: "by SMS", timer: "by its timer", bus: "from the bus" };

// A failed `ubus` run as one sentence. OBJECT names what was asked.
function busProblem(ex, object) {
    const text = (ex && (ex.message || "")) + "";
    if (ex && ex.problem === "not-found")
        return "The bus client (ubus) is not installed on this gateway.";
    if (ex && (ex.problem === "access-denied" || ex.problem === "authentication-failed"))
        return "You are not allowed to run the bus client here.";
    if (/Failed to connect/.test(text))
        return "The message bus is not running (nothing answers on " + SOCKET + ").";
    if (/Permission denied/.test(text)) {
        if (object === "set")
            return "The bus refused to switch the output: your user is not in the group " + CONTROL_GROUP + ".";
        return "The bus refused the call: your user is in neither " + READ_GROUP + " nor " + CONTROL_GROUP + ".";
    }
    if (/Not found/.test(text)) {
        if (object === "gpio" || object === "set") return "wrenlink is not running: the gpio object is not on the bus.";
        return "sablewatch is not running: the ipsec-status object is not on the bus.";
    }
    if (/Connection failed/.test(text))
        return "strongSwan's charon is not running: sablewatch cannot reach its control socket.";
    if (/Request timed out|Timeout/i.test(text))
        return object === "ipsec" ? "strongSwan's charon does not answer in time." : "The bus call took too long.";
    if (/Invalid argument/.test(text)) return "wrenlink refused the request as invalid.";
    if (/Unknown error/.test(text)) return "wrenlink could not set the output line.";
    return "The bus call failed: " + (text.trim() || (ex && ex.problem) || "no reason given") + ".";
}

/* ---- the bus ---------------------------------------------------------- */

// cockpit.spawn's promise, as a native one (with finally).
function spawned(argv, options) {
    return new Promise((resolve, reject) => cockpit.spawn(argv, options).then(resolve, reject));
}

function ubus(args, object) {
    return spawned(["ubus"].concat(args), SUPER)
        .then((out) => JSON.parse(out || "{}"))
        .catch((ex) => { throw new Error(busProblem(ex, object)); });
}

// The bus daemon's socket held open by the bridge: "close" means the bus
// went away, whatever the listener (which does not notice) thinks.
let busChannel = null;
let busRetry = 0;
let busTimer = 0;

function watchBus() {
    clearTimeout(busTimer);
    busChannel = cockpit.channel({ payload: "stream", unix: SOCKET, binary: true });
    // The bus daemon greets each client at once: that greeting, not the
    // channel's "ready", says that it is there.
    let up = false;
    busChannel.addEventListener("message", () => {
        if (up) return;
        up = true;
        busRetry = 0;
        busUp();
    });
    busChannel.addEventListener("close", () => {
        busChannel = null;
        busDown();
        busTimer = setTimeout(watchBus, RETRY_MS[Math.min(busRetry++, RETRY_MS.length - 1)]);
    });
}

function busUp() {
    state.bus = "up";
    gpioRetry = ipsecRetry = 0;
    listen();
    readGpio();
    readTunnels();
    render();
}

function busDown() {
    const was = state.bus;
    state.bus = "down";
    stopListening();
    if (was !== "down") render();
}

/* Live changes: one `ubus listen`, its lines parsed as they come. */
let listener = null;

function listen() {
    stopListening();
    let buffer = "";
    const proc = cockpit.spawn(["ubus", "listen", "gpio.*", "ipsec.*", "ubus.object.*"], SUPER);
    listener = proc;
    // The client says nothing once its patterns are registered: a change
    // between the first reading and that moment would be missed, so read
    // once more when it is surely in place.
    setTimeout(() => { if (listener === proc) { readGpio(); readTunnels(); } }, 1000);
    proc.stream((data) => {
        buffer += data;
        let nl;
        while ((nl = buffer.indexOf("\n")) >= 0) {
            const line = buffer.slice(0, nl);
            buffer = buffer.slice(nl + 1);
            let ev;
            try { ev = JSON.parse(line); } catch (e) { continue; }
            for (const name in ev) onEvent(name, ev[name] || {});
        }
    });
    proc.catch((ex) => {
        if (listener !== proc) return;
        listener = null;
        // Refused events (not the bus gone, which the socket tells) are
        // worth a sentence: the page is then not live.
        if (state.bus === "up") {
            state.gpioProblem = state.gpioProblem || busProblem(ex, "listen");
            render();
        }
    });
}

function stopListening() {
    const proc = listener;
    listener = null;
    if (proc) proc.close();
}

window.addEventListener("beforeunload", () => { stopListening(); if (busChannel) busChannel.close(); });

function onEvent(name, data) {
    const g = state.gpio;
    if (name === "gpio.input" && g) {
        g.DI_value = g.input.value = data.value;
        g.input.since = 0;
        g.input.changed = new Date().toISOString();
        g.input.changes = (g.input.changes || 0) + 1;
        restamp(g);
    } else if (name === "gpio.output" && g) {
        g.DO_value = g.output.value = data.value;
        g.output.cause = data.cause || g.output.cause;
        // The soonest toggle fired; the gpio.timer event that follows tells
        // of any still pending.
        if (data.cause === "timer") state.revertAt = 0;
        g.output.since = 0;
        g.output.changed = new Date().toISOString();
        restamp(g);
    } else if (name === "gpio.timer") {
        state.revertAt = data.pending > 0 ? performance.now() + data.revert_in * 1000 : 0;
    } else if (name === "ipsec.ike" || name === "ipsec.child") {
        const conn = name === "ipsec.ike" ? data.name : data.ike;
        const t = state.tunnels[conn];
        if (t && name === "ipsec.ike") t.up = !!data.up;
        readSa(conn);
    } else if (name === "ubus.object.add" || name === "ubus.object.remove") {
        if (data.path === "gpio") {
            if (name === "ubus.object.add") readGpio();
            else { state.gpio = null; state.gpioProblem = busProblem({ message: "Not found" }, "gpio"); }
        } else if (data.path === "ipsec-status") {
            if (name === "ubus.object.add") readTunnels();
            else { state.ipsecProblem = busProblem({ message: "Not found" }, "ipsec"); }
        }
    }
    render();
}

// The "since" figures count from the moment of the reading.
function restamp(g) {
    const now = performance.now();
    const passed = (now - state.gpioAt) / 1000;
    for (const line of [g.input, g.output])
        if (line !== undefined && line.since !== 0) line.since += passed;
    state.gpioAt = now;
}

/* Reads: one of each in flight; asked again meanwhile, read once more. */
function once(fn) {
    let running = false, again = false;
    const run = () => {
        if (running) { again = true; return; }
        running = true;
        Promise.resolve().then(fn).catch(() => {}).then(() => {
            running = false;
            if (again) { again = false; run(); }
        });
    };
    return run;
}

let gpioRetry = 0, gpioTimer = 0;
const readGpio = once(() => ubus(["call", "gpio", "info"], "gpio").then((info) => {
    state.gpio = info;
    state.gpioAt = performance.now();
    state.gpioProblem = "";
    state.revertAt = info.revert_in !== undefined ? state.gpioAt + info.revert_in * 1000 : 0;
    gpioRetry = 0;
    readSettings();
    render();
}).catch((e) => {
    state.gpio = null;
    state.gpioProblem = e.message;
    render();
    // wrenlink may have come back before our listener was in place to hear
    // it: a few more tries, then ubus.object.add tells.
    if (state.bus === "up" && !/refused/.test(e.message) && gpioRetry < RETRY_MS.length) {
        clearTimeout(gpioTimer);
        gpioTimer = setTimeout(readGpio, RETRY_MS[Math.min(gpioRetry++, RETRY_MS.length - 1)] * 4);
    }
}));

let ipsecRetry = 0, ipsecTimer = 0;
const readTunnels = once(() => ubus(["call", "ipsec-status", "conns"], "ipsec").then((r) => {
    state.conns = (r.conns || []).map((c) => c.name);
    state.connsRead = true;
    const tunnels = {};
    for (const name of state.conns) tunnels[name] = state.tunnels[name] || { up: false, sa: null };
    state.tunnels = tunnels;
    return ubus(["call", "ipsec-status", "sas"], "ipsec");
}).then((r) => {
    const sas = {};
    for (const sa of r.sas || []) sas[sa.name] = sa;
    for (const name of state.conns) setSa(name, sas[name] || null);
    state.ipsecProblem = "";
    ipsecRetry = 0;
    render();
}).catch((e) => {
    state.ipsecProblem = e.message;
    render();
    if (state.bus === "up" && !/refused/.test(e.message) && ipsecRetry < RETRY_MS.length) {
        clearTimeout(ipsecTimer);
        ipsecTimer = setTimeout(readTunnels, RETRY_MS[Math.min(ipsecRetry++, RETRY_MS.length - 1)] * 4);
    }
}));

const saReads = {};
function readSa(name) {
    if (!state.tunnels[name]) { readTunnels(); return; }
    if (!saReads[name])
        saReads[name] = once(() => ubus(["call", "ipsec-status", "sas", JSON.stringify({ ike: name })], "ipsec")
            .then((r) => {
                const sa = (r.sas || []).find((s) => s.name === name) || null;
                setSa(name, sa);
                state.ipsecProblem = "";
                render();
            }).catch((e) => { state.ipsecProblem = e.message; render() }));
    saReads[name]();
}

function setSa(name, sa) {
    const t = state.tunnels[name];
    if (!t) return;
    t.sa = sa;
    t.up = !!sa && sa.state === "ESTABLISHED" && (sa.children || []).some((c) => c.state === "INSTALLED");
    t.at = performance.now();
}

/* ---- who may do what -------------------------------------------------- */

function groups() { return (state.user && state.user.groups) || []; }
function isRoot() { return !!state.user && state.user.id === 0; }
function mayRead() { return isRoot() || state.admin || groups().includes(READ_GROUP) || groups().includes(CONTROL_GROUP); }
function mayControl() { return isRoot() || state.admin || groups().includes(CONTROL_GROUP); }
function mayEdit() { return isRoot() || state.admin; }

/* ---- output controls -------------------------------------------------- */

function seconds() {
    const n = parseInt($("output-seconds").value, 10);
    return n >= 1 && n <= 4294967 ? n : 0;
}

function setOutput(value, timeout) {
    const args = { value: value };
    if (timeout) args.timeout = timeout;
    for (const id of ["output-switch", "output-on-for", "output-off-for"]) $(id).disabled = true;
    ubus(["call", "gpio", "set", JSON.stringify(args)], "set").then((r) => {
        if (state.gpio) state.gpio.DO_value = state.gpio.output.value = r.DO_value;
        state.revertAt = r.revert_in !== undefined ? performance.now() + r.revert_in * 1000 : 0;
        state.gpioProblem = "";
        state.actionProblem = "";
    }).catch((e) => { state.actionProblem = e.message; }).finally(render);
}

$("output-switch").addEventListener("change", (ev) => setOutput(ev.target.checked ? 1 : 0, 0));
$("output-on-for").addEventListener("click", () => { if (seconds()) setOutput(1, seconds()); });
$("output-off-for").addEventListener("click", () => { if (seconds()) setOutput(0, seconds()); });
$("output-seconds").addEventListener("input", render);

/* ---- settings --------------------------------------------------------- */

const LIST_FIELDS = ["senders", "alarms"];
const NUMBER_FIELDS = ["alarm_interval", "debounce", "alarm_ipsec_grace"];
const TEXT_FIELDS = ["sms", "alarm_on", "alarm_text_1", "alarm_text_0", "alarm_ipsec_text_0", "alarm_ipsec_text_1"];

// The file the running wrenlink reads, as it says, or the one shown last.
function settingsFile() {
    return (state.gpio && state.gpio.settings && state.gpio.settings.file) || (state.settings && state.settings.file);
}

function tool(verb) {
    const argv = ["wrenlink-config", verb];
    if (settingsFile()) argv.push("-f", settingsFile());
    return argv;
}

function readSettings() {
    if (!mayEdit() || state.settingsEdited) return;
    if (state.gpio && !settingsFile()) {
        state.settings = null;
        state.settingsProblem = "wrenlink runs without a settings file (no -p), so there is nothing to edit here.";
        render();
        return;
    }
    spawned(tool("show"), { superuser: "require", err: "message" }).then((out) => {
        state.settings = JSON.parse(out);
        state.settingsProblem = "";
        fillForm(state.settings);
    }).catch((ex) => {
        state.settings = null;
        state.settingsProblem = ex.problem === "not-found"
            ? "The settings tool (wrenlink-config) is not installed."
            : ex.problem === "access-denied"
                ? "Changing the settings needs administrative access."
                : "The settings could not be read: " + ((ex.message || ex.problem || "") + "").trim();
    }).finally(render);
}

function fillForm(s) {
    const f = $("settings");
    for (const k of LIST_FIELDS) f.elements[k].value = (s[k] || []).join("\n");
    for (const k of NUMBER_FIELDS.concat(TEXT_FIELDS))
        if (f.elements[k]) f.elements[k].value = s[k] === undefined ? "" : s[k];
    f.elements.events.checked = !!s.events;
    f.elements.alarm_ipsec.value = (s.alarm_ipsec || []).join(" ");
    f.elements.password.value = "";
    $("f-password-remove").checked = false;
    $("f-password-help").textContent = s.password_set
        ? "A password is set. Leave this empty to keep it."
        : "No password is set. Leave this empty for none.";
    $("settings-file").textContent = s.file ? "File: " + s.file : "";
    clearFieldErrors();
    state.settingsEdited = false;
}

function formValues() {
    const f = $("settings");
    const v = {};
    for (const k of LIST_FIELDS) v[k] = f.elements[k].value.split(/[\s,]+/).filter((x) => x);
    for (const k of TEXT_FIELDS) v[k] = f.elements[k].value;
    for (const k of NUMBER_FIELDS) v[k] = f.elements[k].value.trim() === "" ? "" : Number(f.elements[k].value);
    v.events = f.elements.events.checked;
    v.alarm_ipsec = f.elements.alarm_ipsec.value.split(/[\s,]+/).filter((x) => x);
    return v;
}

// Only what changed goes to the tool: it keeps every other line as it is.
function changes() {
    const was = state.settings || {};
    const now = formValues();
    const out = {};
    for (const k in now) {
        if (JSON.stringify(now[k]) !== JSON.stringify(was[k] === undefined ? (Array.isArray(now[k]) ? [] : "") : was[k]))
            out[k] = now[k];
    }
    const f = $("settings");
    if ($("f-password-remove").checked) out.password = "";
    else if (f.elements.password.value !== "") out.password = f.elements.password.value;
    return out;
}

function clearFieldErrors() {
    for (const el of document.querySelectorAll(".wl-field-error")) el.remove();
    for (const el of document.querySelectorAll("[aria-invalid]")) el.removeAttribute("aria-invalid");
    $("settings-error").hidden = true;
}

function showRefusal(field, message) {
    const group = field && document.querySelector('[data-field="' + field + '"]');
    if (group) {
        const p = document.createElement("p");
        p.className = "pf-c-form__helper-text pf-m-error wl-field-error";
        p.id = "error-" + field;
        p.setAttribute("role", "alert");
        p.textContent = message;
        group.appendChild(p);
        const input = group.querySelector("input, select, textarea");
        if (input) {
            input.setAttribute("aria-invalid", "true");
            input.setAttribute("aria-errormessage", p.id);
            input.focus();
        }
    }
    const top = $("settings-error");
    top.textContent = "Not saved; the settings file is unchanged. " + message;
    top.hidden = false;
}

$("settings").addEventListener("input", () => { state.settingsEdited = true; $("settings-saved").hidden = true; });
$("settings-reset").addEventListener("click", () => { state.settingsEdited = false; readSettings(); });
$("settings").addEventListener("submit", (ev) => {
    ev.preventDefault();
    clearFieldErrors();
    $("settings-saved").hidden = true;
    const body = changes();
    if (Object.keys(body).length === 0) {
        $("settings-saved").textContent = "Nothing to save: no setting was changed.";
        $("settings-saved").hidden = false;
        return;
    }
    $("settings-save").disabled = true;
    let out = "";
    const proc = cockpit.spawn(tool("apply"), { superuser: "require", err: "message" });
    proc.stream((data) => { out += data; });
    proc.input(JSON.stringify(body));
    new Promise((resolve, reject) => proc.then(resolve, reject)).then(() => {
        state.settingsEdited = false;
        $("settings-saved").textContent = "Saved. wrenlink has reloaded its settings; the output was left as it was.";
        $("settings-saved").hidden = false;
        readSettings();
        readGpio();
    }).catch((ex) => {
        let answer = null;
        try { answer = JSON.parse(out); } catch (e) { /* not the tool's answer */ }
        if (answer && answer.ok === false)
            showRefusal(answer.field, answer.message);
        else if (ex.problem === "access-denied")
            showRefusal("", "Changing the settings needs administrative access.");
        else
            showRefusal("", "The settings tool failed: " + ((ex.message || ex.problem || "") + "").trim());
    }).finally(() => { $("settings-save").disabled = false; });
});

/* ---- drawing ---------------------------------------------------------- */

function problem(text) {
    const div = document.createElement("div");
    div.className = "pf-c-alert pf-m-warning pf-m-inline";
    div.setAttribute("role", "alert");
    const p = document.createElement("p");
    p.className = "pf-c-alert__title";
    p.textContent = text;
    div.appendChild(p);
    return div;
}

function note(id, text) {
    $(id).textContent = text || "";
    $(id).hidden = !text;
}

function render() {
    const g = state.gpio;
    const problems = [];
    if (state.user && !mayRead())
        problems.push("Your user " + state.user.name + " may not see the gateway's state: ask an administrator to add it to the group " +
            READ_GROUP + " (to watch) or " + CONTROL_GROUP + " (to switch the output too), then log in again.");
    if (state.bus === "down")
        problems.push("The message bus is not running (nothing answers on " + SOCKET + "). The page reconnects when it is back.");
    else {
        if (state.gpioProblem) problems.push(state.gpioProblem);
        if (state.ipsecProblem && state.ipsecProblem !== state.gpioProblem) problems.push(state.ipsecProblem);
    }
    if (g && g.events === false)
        problems.push((g.settings && g.settings.file
            ? "wrenlink's bus events are off (\"events off\" in " + g.settings.file + ")"
            : "wrenlink runs without a settings file (-p), so it sends no bus events") +
            ": the input and output shown here are as of the last reading, not live.");
    if (g && g.settings && g.settings.reload_refused)
        problems.push("wrenlink refused its last settings reload and keeps the settings it had: " + (g.settings.reason || "no reason given") + ".");
    if (state.actionProblem) problems.push(state.actionProblem);
    $("problems").replaceChildren(...problems.map(problem));

    const live = state.bus === "up" && g && g.events !== false && listener;
    $("live").textContent = state.user && !mayRead() ? "No access" : state.bus === "down" ? "Bus down"
        : live ? "Live" : g || state.bus === "up" ? "Not live" : "Connecting…";
    $("live").className = "wl-live" + (live ? " wl-m-live" : "");

    // Input
    const now = performance.now();
    const since = (line) => line.since + (now - state.gpioAt) / 1000;
    if (g) {
        $("input-state").textContent = g.input.value ? "On (1)" : "Off (0)";
        $("input-state").className = "wl-badge" + (g.input.value ? " wl-m-on" : "");
        const at = clock(g.input.changed);
        $("input-since").textContent = (g.input.changes ? "Changed " : "Unchanged since wrenlink started, ") +
            duration(since(g.input)) + " ago" + (at ? " (" + at + ")" : "") +
            (g.input.name ? "; line " + g.input.name : "; line " + g.input.offset) + ".";
    } else {
        $("input-state").textContent = "Unknown";
        $("input-state").className = "wl-badge wl-m-unknown";
        $("input-since").textContent = "";
    }

    // Output
    const control = mayControl() && !!g && state.bus === "up";
    const sw = $("output-switch");
    sw.checked = !!(g && g.output.value);
    sw.disabled = !control;
    $("output-state").textContent = g ? (g.output.value ? "On (1)" : "Off (0)") : "Unknown";
    const n = seconds() || 0;
    $("output-on-for").textContent = "On for " + plural(n, "second", "seconds");
    $("output-off-for").textContent = "Off for " + plural(n, "second", "seconds");
    $("output-on-for").disabled = $("output-off-for").disabled = !control || !n;
    $("output-seconds").disabled = !control;
    const left = state.revertAt ? Math.ceil((state.revertAt - now) / 1000) : 0;
    $("output-countdown").textContent = left > 0 && g
        ? "Turns " + (g.output.value ? "off" : "on") + " in " + plural(left, "second", "seconds") + "."
        : "";
    if (g) {
        const at = clock(g.output.changed);
        $("output-cause").textContent = g.output.cause === "start"
            ? "Set when wrenlink started" + (at ? " (" + at + ")" : "") + "."
            : "Last changed " + (CAUSES[g.output.cause] || g.output.cause) + ", " + duration(since(g.output)) + " ago" +
              (at ? " (" + at + ")" : "") + ".";
    } else $("output-cause").textContent = "";
    note("output-note", !state.user || mayControl() ? ""
        : mayRead() ? "You may watch the output but not switch it: that needs the group " + CONTROL_GROUP + " or administrative access."
            : "");

    // Tunnels
    const rows = state.conns.map((name) => {
        const t = state.tunnels[name];
        const sa = t.sa;
        const children = (sa && sa.children) || [];
        const bytes = (k) => children.reduce((a, c) => a + (c[k] || 0), 0);
        const established = sa && sa.established !== undefined
            ? duration(sa.established + (now - t.at) / 1000) + " ago" : "";
        const tr = document.createElement("tr");
        const cells = [name, t.up ? "Up" : "Down",
            sa ? sa.local_host || "" : "", sa ? sa.remote_host || "" : "", established,
            sa ? String(bytes("bytes_in")) : "", sa ? String(bytes("bytes_out")) : ""];
        const labels = ["Connection", "State", "Local", "Remote", "Established", "Bytes in", "Bytes out"];
        cells.forEach((text, i) => {
            const td = document.createElement(i === 0 ? "th" : "td");
            if (i === 0) td.scope = "row";
            td.dataset.label = labels[i];
            td.textContent = text;
            if (i === 1) td.className = t.up ? "wl-up" : "wl-down";
            tr.appendChild(td);
        });
        return tr;
    });
    $("tunnels").replaceChildren(...rows);
    $("tunnels-empty").hidden = state.conns.length > 0 || !state.connsRead || !!state.ipsecProblem || state.bus !== "up";

    // Settings
    const edit = mayEdit();
    note("settings-note", !state.user ? ""
        : !edit ? "Changing the settings needs administrative access: log in as an administrator, or turn on administrative access in Cockpit."
            : state.settingsProblem);
    $("settings").hidden = !edit || !state.settings;

    // Something moves on screen: tick once a second until it stops.
    const moving = state.revertAt > now || !!g || state.conns.length > 0;
    if (moving && !tick) tick = setTimeout(() => { tick = 0; render(); }, 1000);
}
let tick = 0;

/* ---- start ------------------------------------------------------------ */

function start() {
    // Whether the user has administrative access is known only some time
    // after the page has started, and may change while it is shown.
    const perm = cockpit.permission({ admin: true });
    let watching = false;
    const begin = () => {
        state.admin = !!perm.allowed;
        render();
        if (!state.user || !mayRead()) return;      // the bus would refuse every call
        if (!watching) {
            watching = true;
            watchBus();                             // then gpio info, and the settings after it
        } else if (state.gpio) readSettings();
    };
    perm.addEventListener("changed", begin);
    cockpit.user().then((u) => {
        state.user = u;
        begin();
    });
}

start();
