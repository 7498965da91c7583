#include <kavora/server/AdminConsole.h>

namespace kavora::server {

const char* const AdminConsolePage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kavora admin console</title>
<style>
body { font-family: sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.3em; margin: 0 0 .5em; }
#stage { font-size: 1.1em; margin-bottom: 1em; }
#stage span { margin-right: 1.5em; }
table { border-collapse: collapse; background: #fff; margin-bottom: 1.2em; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; font-size: .9em; }
th { background: #eee; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
#message { color: #a00; min-height: 1.2em; }
#login, #main { margin-bottom: 1em; }
canvas { background: #fff; border: 1px solid #ccc; }
.legend span { display: inline-block; margin-right: 1.5em; font-size: .9em; }
.swatch { display: inline-block; width: 1em; height: .6em; margin-right: .3em; }
</style>
</head>
<body>
<h1>Kavora admin console</h1>
<div id="login">
  <label>Admin token <input id="token" type="password" size="50" autocomplete="off"></label>
  <button id="connect">Connect</button>
</div>
<div id="message"></div>
<div id="main" hidden>
  <div id="stage"><span id="name"></span><span id="stagename"></span><span id="count"></span><span id="state"></span></div>
  <h2>Sessions</h2>
  <table id="sessions">
    <thead><tr><th>Id</th><th>User</th><th>Name</th><th>Address</th><th>Connected since</th><th>Logged in</th>
      <th>Frames in</th><th>Bytes in</th><th>Frames out</th><th>Bytes out</th><th>Queued</th><th></th></tr></thead>
    <tbody></tbody>
  </table>
  <h2>Last minutes</h2>
  <div class="legend"><span><i class="swatch" style="background:#1f77b4"></i>connections</span>
    <span><i class="swatch" style="background:#d62728"></i>frames sent per second</span></div>
  <canvas id="chart" width="720" height="220"></canvas>
</div>
<script>
"use strict";
let token = sessionStorage.getItem("kavoraToken") || "";
let timer = null;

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

function say(text) { document.getElementById("message").textContent = text; }

function cell(row, text, numeric) {
  const td = document.createElement("td");
  td.textContent = text;
  if (numeric) td.className = "num";
  row.appendChild(td);
}

function button(row, label, cls, action) {
  const b = document.createElement("button");
  b.textContent = label;
  b.className = cls;
  b.addEventListener("click", action);
  return b;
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
    actions.appendChild(button(row, "Kick", "kick", function () {
      api("POST", "/api/sessions/" + s.id + "/kick", { by: "console" })
        .then(function () { say("Kicked session " + s.id); refresh(); })
        .catch(function (e) { say(e.message); });
    }));
    actions.appendChild(button(row, "Ban address", "ban", function () {
      api("POST", "/api/bans", { pattern: s.address, reason: "banned from the console", by: "console" })
        .then(function (r) { say("Banned " + r.pattern + "; " + r.closed_sessions + " sessions closed"); refresh(); })
        .catch(function (e) { say(e.message); });
    }));
    row.appendChild(actions);
    body.appendChild(row);
  });
}

function showStatus(s) {
  document.getElementById("name").textContent = s.name;
  document.getElementById("stagename").textContent = s.stage;
  document.getElementById("count").textContent = s.connections + " / " + s.capacity;
  document.getElementById("state").textContent = s.draining ? "draining" : "";
}

function drawChart(data) {
  const canvas = document.getElementById("chart");
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, pad = 30;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#ccc";
  g.strokeRect(pad, 5, w - pad - 5, h - pad);
  const samples = data.samples;
  canvas.dataset.samples = samples.length;
  const slots = 300;
  function line(key, color) {
    let top = 1;
    samples.forEach(function (s) { top = Math.max(top, s[key]); });
    g.strokeStyle = color;
    g.lineWidth = 2;
    g.beginPath();
    samples.forEach(function (s, i) {
      const x = pad + (w - pad - 5) * (slots - samples.length + i) / (slots - 1);
      const y = 5 + (h - pad) * (1 - s[key] / top);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
    return top;
  }
  const topConnections = line("connections", "#1f77b4");
  const topFrames = line("frames_out_per_second", "#d62728");
  g.fillStyle = "#555";
  g.font = "11px sans-serif";
  g.fillText("max " + topConnections + " conn., " + Math.round(topFrames) + " frames/s", pad + 5, 18);
  g.fillText("-" + Math.round(slots * data.interval_seconds / 60) + " min", pad, h - 10);
  g.fillText("now", w - 30, h - 10);
}

function refresh() {
  return Promise.all([api("GET", "/api/status"), api("GET", "/api/sessions"), api("GET", "/api/samples")])
    .then(function (r) {
      showStatus(r[0]);
      showSessions(r[1]);
      drawChart(r[2]);
      document.getElementById("main").hidden = false;
    })
    .catch(function (e) { say(e.message); });
}

function connect() {
  token = document.getElementById("token").value.trim();
  sessionStorage.setItem("kavoraToken", token);
  say("");
  api("GET", "/api/status").then(function () {
    document.getElementById("login").hidden = true;
    refresh();
    if (timer === null) timer = setInterval(refresh, 2000);
  }).catch(function (e) { say(e.message); });
}

document.getElementById("connect").addEventListener("click", connect);
document.getElementById("token").addEventListener("keydown", function (e) { if (e.key === "Enter") connect(); });
if (token) { document.getElementById("token").value = token; connect(); }
</script>
</body>
</html>
)html";

}  // namespace kavora::server
