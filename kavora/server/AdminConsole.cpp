/*
 * Holds the operators' web page as one constant string and, in the page's script, a browser client
 * for the admin API. Connecting checks the typed token against the status call, then a repeating
 * refresh fetches status, sessions and samples together and redraws the header, the table and the
 * chart from them. Kick and ban buttons in the table go through one shared confirm dialog, and a
 * confirmed action posts to the API and refreshes at once. The script's shared state is the token,
 * the refresh timer and the one action waiting for the dialog.
 */
#include <kavora/server/AdminConsole.h>

namespace kavora::server {

// The raw literal ends at the first closing parenthesis followed by html and a double quote, so
// the page must not contain that sequence. Nothing inside is escaped for C++: a backslash or a
// note added there goes to the browser as it stands. The script finds elements by id and reads
// JSON fields by name, so renaming an id in the markup, or a field in the API's answers, needs the
// same change in the script. Table cells are filled through textContent, which shows a name chosen
// by a client as plain text instead of parsing it as markup.
const char* const AdminConsolePage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kavora admin console</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .5em; }
#stage { margin-bottom: 1em; border-collapse: collapse; }
#stage th { background: none; border: none; text-align: right; font-weight: normal; color: #555; padding-right: .4em; }
#stage td { border: none; font-size: 1.05em; padding-right: 2em; }
table { border-collapse: collapse; background: #fff; margin-bottom: 1.2em; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; font-size: .9em; }
th { background: #eee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
#message { min-height: 1.4em; padding: .2em .5em; margin-bottom: .5em; }
#message.ok { color: #185c1f; background: #e3f4e4; border-left: 4px solid #2e7d32; }
#message.error { color: #8b0000; background: #fbe4e4; border-left: 4px solid #c62828; }
#login, #main { margin-bottom: 1em; }
#login p { max-width: 46em; font-size: .9em; color: #444; }
code { background: #eee; padding: 0 .2em; }
canvas { background: #fff; border: 1px solid #ccc; }
.legend span { display: inline-block; margin-right: 1.5em; font-size: .9em; }
.swatch { display: inline-block; width: 1em; height: .6em; margin-right: .3em; }
dialog { border: 1px solid #888; border-radius: 4px; max-width: 34em; }
dialog label { display: block; margin: .5em 0; }
dialog .warning { color: #8b0000; font-size: .9em; }
dialog menu { padding: 0; margin: 1em 0 0; text-align: right; }
dialog menu button { margin-left: .5em; }
</style>
</head>
<body>
<h1>Kavora admin console</h1>
<div id="login">
  <label>Admin token <input id="token" type="password" size="50" autocomplete="off"></label>
  <button id="connect">Connect</button>
  <p>The token is in the server's token file, the setting <code>admin_token_file</code> (default
  <code>admin_token</code> in the server's working directory, made at its first start with the admin API on).
  For a packaged stage NAME it is <code>/var/lib/kavora/NAME/admin_token</code>, readable by root only:
  <code>sudo cat /var/lib/kavora/NAME/admin_token</code>.</p>
</div>
<div id="message" role="status"></div>
<div id="main" hidden>
  <table id="stage"><tr>
    <th>Server name</th><td id="name"></td>
    <th>Stage</th><td id="stagename"></td>
    <th>Connections / capacity</th><td id="count"></td>
    <th>State</th><td id="state"></td>
  </tr></table>
  <h2>Sessions</h2>
  <table id="sessions">
    <thead><tr><th>Id</th><th>User</th><th>Name</th><th>Address</th><th>Connected since</th><th>Logged in</th>
      <th>Frames in</th><th>Bytes in</th><th>Frames out</th><th>Bytes out</th><th>Queued</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <h2>Last minutes</h2>
  <div class="legend"><span><i class="swatch" style="background:#1f77b4"></i>connections (left axis)</span>
    <span><i class="swatch" style="background:#d62728"></i>frames sent per second (right axis)</span></div>
  <canvas id="chart" width="760" height="240"></canvas>
</div>
<dialog id="confirm">
  <form method="dialog">
    <p id="confirm-text"></p>
    <div id="ban-fields">
      <label>Address pattern (<code>*</code> and <code>?</code> match)
        <input id="ban-pattern" size="30" maxlength="64"></label>
      <p class="warning">Everyone connecting from a matching address is shut out, all users behind one
        shared address (a home router, a campus) alike.</p>
      <label>Duration
        <select id="ban-duration">
          <option value="900">15 minutes</option>
          <option value="3600" selected>1 hour</option>
          <option value="86400">1 day</option>
          <option value="604800">1 week</option>
          <option value="0">until removed</option>
        </select></label>
      <label>Reason (logged and listed with the ban)
        <input id="ban-reason" size="40" maxlength="200"></label>
    </div>
    <menu>
      <button id="confirm-cancel" value="cancel">Cancel</button>
      <button id="confirm-ok" value="ok"></button>
    </menu>
  </form>
</dialog>
<script>
"use strict";
let token = sessionStorage.getItem("kavoraToken") || "";
let timer = null;
let pending = null;

function api(method, path, body) {
  const options = { method: method, headers: { "Authorization": "Bearer " + token } };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  return fetch(path, options).then(function (r) {
    return r.json().then(function (data) {
      if (!r.ok) throw new Error((data && data.error) || ("HTTP " + r.status));
      return data;
    });
  });
}

// Success and failure look different: green and red, and a failure says so.
function say(text, ok) {
  const m = document.getElementById("message");
  m.textContent = text === "" || ok ? text : "Failed: " + text;
  m.className = text === "" ? "" : (ok ? "ok" : "error");
}
function failed(e) { say(e.message, false); }

function cell(row, text, numeric) {
  const td = document.createElement("td");
  td.textContent = text;
  if (numeric) td.className = "num";
  row.appendChild(td);
}

function button(label, cls, action) {
  const b = document.createElement("button");
  b.textContent = label;
  b.className = cls;
  b.addEventListener("click", action);
  return b;
}

function describe(s) {
  return "session " + s.id + (s.name ? " (" + s.name + ")" : "") + " from " + s.address;
}

// Nothing is done until the dialog is confirmed; the table may refresh meanwhile.
function ask(text, okLabel, ban, action) {
  document.getElementById("confirm-text").textContent = text;
  document.getElementById("confirm-ok").textContent = okLabel;
  document.getElementById("ban-fields").hidden = !ban;
  pending = action;
  const dialog = document.getElementById("confirm");
  // A dialog closed with Escape keeps the earlier answer otherwise.
  dialog.returnValue = "";
  dialog.showModal();
}

function durationText(seconds) {
  const o = Array.prototype.find.call(document.getElementById("ban-duration").options,
                                      function (x) { return Number(x.value) === seconds; });
  return o ? o.textContent : seconds + " s";
}

function askKick(s) {
  ask("Kick " + describe(s) + "? The connection is closed; the client may connect again.", "Kick", false, function () {
    api("POST", "/api/sessions/" + s.id + "/kick", { by: "console" })
      .then(function () { say("Kicked session " + s.id, true); refresh(); })
      .catch(failed);
  });
}

function askBan(s) {
  document.getElementById("ban-pattern").value = s.address;
  document.getElementById("ban-duration").value = "3600";
  document.getElementById("ban-reason").value = "";
  ask("Ban the address of " + describe(s) + "? Its open connections are closed.", "Ban", true, function () {
    const pattern = document.getElementById("ban-pattern").value.trim();
    const seconds = Number(document.getElementById("ban-duration").value);
    const reason = document.getElementById("ban-reason").value.trim() || "banned from the console";
    api("POST", "/api/bans", { pattern: pattern, seconds: seconds, reason: reason, by: "console" })
      .then(function (r) {
        say("Banned " + r.pattern + " " + (seconds === 0 ? "until removed" : "for " + durationText(seconds)) +
            "; " + r.closed_sessions + " sessions closed", true);
        refresh();
      })
      .catch(failed);
  });
}

function showSessions(data) {
  const body = document.querySelector("#sessions tbody");
  body.textContent = "";
  data.sessions.forEach(function (s) {
    const row = document.createElement("tr");
    row.dataset.id = s.id;
    cell(row, s.id, true);
    cell(row, s.user_id || "", true);
    cell(row, s.name === null ? "" : s.name);
    cell(row, s.address);
    cell(row, s.connected_since);
    cell(row, s.logged_in ? "yes" : "no");
    [s.frames_in, s.bytes_in, s.frames_out, s.bytes_out, s.queued_bytes].forEach(function (n) { cell(row, n, true); });
    const actions = document.createElement("td");
    actions.appendChild(button("Kick", "kick", function () { askKick(s); }));
    actions.appendChild(button("Ban address", "ban", function () { askBan(s); }));
    row.appendChild(actions);
    body.appendChild(row);
  });
}

function showStatus(s) {
  document.getElementById("name").textContent = s.name;
  document.getElementById("stagename").textContent = s.stage;
  document.getElementById("count").textContent = s.connections + " / " + s.capacity;
  document.getElementById("state").textContent = s.draining ? "draining" : "running";
}

// A top of 1, 2 or 5 times a power of ten, at least `value`.
function niceTop(value) {
  if (value <= 1) return 1;
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const step of [1, 2, 5, 10]) if (step * power >= value) return step * power;
  return 10 * power;
}

// One axis per unit: connections on the left, frames a second on the right,
// each with its own scale; time along the bottom.
function drawChart(data) {
  const canvas = document.getElementById("chart");
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const left = 55, right = 65, top = 22, bottom = 30;
  const pw = w - left - right, ph = h - top - bottom;
  g.clearRect(0, 0, w, h);
  const samples = data.samples;
  canvas.dataset.samples = samples.length;
  const slots = 300;
  const axes = [
    { key: "connections", color: "#1f77b4", label: "connections", x: left, align: "right", dx: -6 },
    { key: "frames_out_per_second", color: "#d62728", label: "frames/s", x: left + pw, align: "left", dx: 6 },
  ];
  g.font = "11px sans-serif";
  axes.forEach(function (a) {
    let most = 0;
    samples.forEach(function (s) { most = Math.max(most, s[a.key]); });
    a.top = niceTop(most);
  });
  canvas.dataset.axes = axes.map(function (a) { return a.label + " 0-" + a.top; }).join(", ");
  for (let i = 0; i <= 4; ++i) {
    const y = top + ph * (1 - i / 4);
    g.strokeStyle = "#eee";
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
    axes.forEach(function (a) {
      g.fillStyle = a.color;
      g.textAlign = a.align;
      g.textBaseline = "middle";
      g.fillText(String(Math.round(a.top * i / 4 * 100) / 100), a.x + a.dx, y);
    });
  }
  g.strokeStyle = "#999";
  g.strokeRect(left, top, pw, ph);
  g.textBaseline = "alphabetic";
  axes.forEach(function (a) {
    g.fillStyle = a.color;
    g.textAlign = a.align === "right" ? "left" : "right";
    g.fillText(a.label, a.align === "right" ? 4 : w - 4, 12);
    g.strokeStyle = a.color;
    g.lineWidth = 2;
    g.beginPath();
    samples.forEach(function (s, i) {
      const x = left + pw * (slots - samples.length + i) / (slots - 1);
      const y = top + ph * (1 - s[a.key] / a.top);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
    g.lineWidth = 1;
  });
  g.fillStyle = "#555";
  const minutes = Math.round(slots * data.interval_seconds / 60);
  g.textAlign = "left";
  g.fillText("-" + minutes + " min", left, h - 10);
  g.textAlign = "center";
  g.fillText("time (a sample every " + data.interval_seconds + " s)", left + pw / 2, h - 10);
  g.textAlign = "right";
  g.fillText("now", left + pw, h - 10);
}

function refresh() {
  return Promise.all([api("GET", "/api/status"), api("GET", "/api/sessions"), api("GET", "/api/samples")])
    .then(function (r) {
      showStatus(r[0]);
      showSessions(r[1]);
      drawChart(r[2]);
      document.getElementById("main").hidden = false;
    })
    .catch(failed);
}

function connect() {
  token = document.getElementById("token").value.trim();
  sessionStorage.setItem("kavoraToken", token);
  say("", true);
  api("GET", "/api/status").then(function () {
    document.getElementById("login").hidden = true;
    refresh();
    if (timer === null) timer = setInterval(refresh, 2000);
  }).catch(failed);
}

document.getElementById("confirm").addEventListener("close", function () {
  const action = pending;
  pending = null;
  if (document.getElementById("confirm").returnValue === "ok" && action) action();
});
document.getElementById("connect").addEventListener("click", connect);
document.getElementById("token").addEventListener("keydown", function (e) { if (e.key === "Enter") connect(); });
if (token) { document.getElementById("token").value = token; connect(); }
</script>
</body>
</html>
)html";

}  // namespace kavora::server
