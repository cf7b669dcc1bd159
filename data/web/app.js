// The live page: today's calls, the searchable history and the adapters' state, read from the
// server's JSON API, and every new call from its event stream the moment it arrives.
//
// Everything that came from the network (numbers, names, ports) reaches the page through
// textContent or an attribute value, never as markup, so a number holding "<script>" stays text.
"use strict";

(function () {
  var HISTORY_PAGE = 50;
  var TODAY_PAGE = 500;
  var TODAY_PAGES = 4; // today's list stops after this many full pages
  var HIGHLIGHT_MS = 4000;
  var RETRY_FIRST_MS = 1000;
  var RETRY_MAX_MS = 30000;

  // --- language -------------------------------------------------------------------------------

  // The first of the browser's languages that the page has texts for; Japanese otherwise.
  function pickLanguage(languages) {
    for (var i = 0; i < languages.length; i++) {
      var tag = String(languages[i] || "").toLowerCase();
      if (tag === "ja" || tag.indexOf("ja-") === 0)
        return "ja";
      if (tag === "en" || tag.indexOf("en-") === 0)
        return "en";
    }
    return "ja";
  }

  var lang = pickLanguage(navigator.languages && navigator.languages.length
                              ? navigator.languages : [navigator.language]);
  var T = RingvaneTexts[lang];

  function fill(text, values) {
    return text.replace(/\{(\w+)\}/g, function (whole, key) {
      return Object.prototype.hasOwnProperty.call(values, key) ? String(values[key]) : whole;
    });
  }

  function applyTexts() {
    document.documentElement.lang = lang;
    document.title = T.title;
    var nodes = document.querySelectorAll("[data-text]");
    for (var i = 0; i < nodes.length; i++) {
      var text = T[nodes[i].getAttribute("data-text")];
      if (typeof text === "string")
        nodes[i].textContent = text;
    }
    nodes = document.querySelectorAll("[data-placeholder]");
    for (var j = 0; j < nodes.length; j++)
      nodes[j].setAttribute("placeholder", T[nodes[j].getAttribute("data-placeholder")]);
  }

  // --- calls ----------------------------------------------------------------------------------

  function str(value) {
    return typeof value === "string" ? value : "";
  }

  function int(value, fallback) {
    return typeof value === "number" && isFinite(value) ? Math.trunc(value) : fallback;
  }

  function two(n) {
    return n >= 0 && n <= 99 ? (n < 10 ? "0" : "") + n : "--";
  }

  var LOCAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

  // The server's local date and time of the call, as the call carries it; the record's own
  // date and time when that text is missing.
  function localTime(call) {
    var m = LOCAL_TIME.exec(str(call.receivedLocal));
    if (m) {
      var offset = 0;
      if (m[7] !== "Z") {
        offset = (parseInt(m[7].slice(1, 3), 10) * 60 + parseInt(m[7].slice(4, 6), 10)) *
                 (m[7][0] === "-" ? -1 : 1);
      }
      return {
        date: m[1] + "-" + m[2] + "-" + m[3],
        day: m[1] + "/" + m[2] + "/" + m[3],
        clock: m[4] + ":" + m[5] + ":" + m[6],
        offset: offset,
      };
    }
    var r = call.record && typeof call.record === "object" ? call.record : {};
    var year = int(r.year, -1);
    var y = year >= 0 ? String(year) : "----";
    var mo = two(int(r.month, -1));
    var d = two(int(r.day, -1));
    return {
      date: year >= 0 ? y + "-" + mo + "-" + d : "",
      day: y + "/" + mo + "/" + d,
      clock: two(int(r.hour, -1)) + ":" + two(int(r.minute, -1)),
      offset: null,
    };
  }

  // Offset of the server's clock from UTC in minutes, as the last call told it.
  var serverOffset = -new Date().getTimezoneOffset();

  function dateAt(offsetMinutes) {
    return new Date(Date.now() + offsetMinutes * 60000).toISOString().slice(0, 10);
  }

  function isToday(call) {
    var t = localTime(call);
    return t.date !== "" && t.date === dateAt(t.offset === null ? serverOffset : t.offset);
  }

  // Calls are told apart by id and time: a server that keeps no call log numbers its calls
  // afresh after a restart.
  function callKey(call) {
    return String(int(call.id, -1)) + "|" + str(call.received);
  }

  function kindWord(kind) {
    if (kind >= 0 && kind < T.kinds.length)
      return T.kinds[kind];
    return T.unknownKind;
  }

  // What stands for the caller: the number, or the kind's word for a call without one.
  function callerText(call) {
    var kind = int(call.kind, -1);
    return kind === 0 ? str(call.number) : kindWord(kind);
  }

  function cell(row, cls, label, text) {
    var td = document.createElement("td");
    td.className = cls;
    td.setAttribute("data-label", label);
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function callRow(call, withDate) {
    var t = localTime(call);
    var kind = int(call.kind, -1);
    var row = document.createElement("tr");
    row.setAttribute("data-key", callKey(call));
    row.setAttribute("data-id", String(int(call.id, -1)));
    row.setAttribute("data-kind", String(kind));
    var timeCell = cell(row, "time", T.time, "");
    var time = document.createElement("time");
    time.setAttribute("datetime", str(call.received));
    time.textContent = withDate ? t.day + " " + t.clock : t.clock;
    timeCell.appendChild(time);
    cell(row, "number", T.number, kind === 0 ? str(call.number) : "");
    cell(row, "name", T.name, str(call.name));
    cell(row, "kind", T.kind, kind === 0 ? "" : kindWord(kind));
    var adapter = cell(row, "adapter", T.adapter, String(int(call.adapter, 0)));
    if (str(call.port) !== "")
      adapter.setAttribute("title", str(call.port));
    return row;
  }

  // One list of calls in a table body, newest first, each call once.
  function CallList(body, withDate) {
    this.body = body;
    this.withDate = withDate;
    this.keys = new Set();
  }
  CallList.prototype.clear = function () {
    this.body.textContent = "";
    this.keys.clear();
  };
  CallList.prototype.append = function (call) {
    var key = callKey(call);
    if (this.keys.has(key))
      return null;
    this.keys.add(key);
    var row = callRow(call, this.withDate);
    this.body.appendChild(row);
    return row;
  };
  CallList.prototype.prepend = function (call) {
    var key = callKey(call);
    if (this.keys.has(key))
      return null;
    this.keys.add(key);
    var row = callRow(call, this.withDate);
    this.body.insertBefore(row, this.body.firstChild);
    return row;
  };
  CallList.prototype.size = function () {
    return this.keys.size;
  };

  function highlight(row) {
    if (!row)
      return;
    row.classList.add("arrived");
    setTimeout(function () {
      row.classList.remove("arrived");
    }, HIGHLIGHT_MS);
  }

  // Whether a search of the history would find the call: the text in the name, or in the
  // number with hyphens and blanks left out, as the server searches.
  function matches(query, call) {
    if (query === "")
      return true;
    var digits = query.replace(/[-\s]/g, "");
    if (digits !== "" && int(call.kind, -1) === 0 && str(call.number).indexOf(digits) >= 0)
      return true;
    return str(call.name).toLowerCase().indexOf(query.toLowerCase()) >= 0;
  }

  // --- the API --------------------------------------------------------------------------------

  function getJson(url) {
    return fetch(url, { headers: { Accept: "application/json" }, cache: "no-store" })
        .then(function (response) {
          return response.text().then(function (text) {
            var body = null;
            try {
              body = JSON.parse(text);
            } catch (e) {
              body = null;
            }
            if (!response.ok) {
              var reason = "HTTP " + response.status;
              if (body && typeof body.error === "string" && body.error !== "")
                reason += ": " + body.error;
              throw new Error(reason);
            }
            if (!body || typeof body !== "object")
              throw new Error("HTTP " + response.status);
            return body;
          });
        });
  }

  function callsUrl(before, limit, query) {
    var url = "api/calls?limit=" + limit;
    if (before !== null && before !== undefined)
      url += "&before=" + encodeURIComponent(String(before));
    if (query !== "")
      url += "&q=" + encodeURIComponent(query);
    return url;
  }

  function callsOf(page) {
    var calls = Array.isArray(page.calls) ? page.calls : [];
    return calls.filter(function (c) {
      return c && typeof c === "object";
    });
  }

  function nextOf(page) {
    return typeof page.next === "number" && isFinite(page.next) ? page.next : null;
  }

  // --- the page -------------------------------------------------------------------------------

  var el = {};
  var today;
  var history;
  var query = "";
  var historyNext = null;
  var historyGeneration = 0;
  var todayDate = "";
  var loaded = false;
  var lastEventId = null;
  var source = null;
  var retryMs = RETRY_FIRST_MS;
  var retryTimer = null;
  var lostConnection = false;

  function noteOffset(call) {
    var t = localTime(call);
    if (t.offset !== null)
      serverOffset = t.offset;
  }

  function showTodayEmpty() {
    el.todayEmpty.hidden = today.size() !== 0;
  }

  function showHistoryState(text) {
    el.historyStatus.textContent = text;
    el.historyEmpty.textContent = query === "" ? T.noCalls : fill(T.noMatches, { q: query });
    el.historyEmpty.hidden = history.size() !== 0 || text !== "";
    el.more.hidden = historyNext === null;
    el.clear.hidden = query === "";
  }

  // Today's calls: the newest pages up to the first call of an earlier day.
  function loadToday() {
    var pages = 0;
    function page(before) {
      return getJson(callsUrl(before, TODAY_PAGE, "")).then(function (body) {
        var calls = callsOf(body);
        if (pages === 0 && lastEventId === null) {
          // The stream starts after the newest call shown ("0": every call, of which there
          // were none a moment ago).
          lastEventId = calls.length > 0 ? String(int(calls[0].id, 0)) : "0";
          if (calls.length > 0)
            noteOffset(calls[0]);
        }
        pages++;
        for (var i = 0; i < calls.length; i++) {
          if (!isToday(calls[i]))
            return;
          today.append(calls[i]);
        }
        var next = nextOf(body);
        if (next !== null && pages < TODAY_PAGES)
          return page(next);
      });
    }
    today.clear();
    todayDate = dateAt(serverOffset);
    return page(null).then(function () {
      todayDate = dateAt(serverOffset);
      showTodayEmpty();
    });
  }

  // The history from its newest call, or the next page of it.
  function loadHistory(more) {
    var generation = more ? historyGeneration : ++historyGeneration;
    if (!more) {
      history.clear();
      historyNext = null;
    }
    showHistoryState(T.loading);
    return getJson(callsUrl(more ? historyNext : null, HISTORY_PAGE, query))
        .then(function (body) {
          if (generation !== historyGeneration)
            return;
          var calls = callsOf(body);
          for (var i = 0; i < calls.length; i++)
            history.append(calls[i]);
          historyNext = nextOf(body);
          el.historyTitle.textContent = query === "" ? T.history : fill(T.matches, { q: query });
          showHistoryState("");
        })
        .catch(function (error) {
          if (generation !== historyGeneration)
            return;
          showHistoryState(fill(T.loadFailed, { reason: error.message }));
          throw error;
        });
  }

  function showAdapters(body) {
    var list = body && Array.isArray(body.adapters) ? body.adapters : null;
    if (!list)
      return;
    el.adapters.textContent = "";
    if (list.length === 0) {
      var none = document.createElement("li");
      none.className = "none";
      none.textContent = T.noAdapters;
      el.adapters.appendChild(none);
      return;
    }
    for (var i = 0; i < list.length; i++) {
      var a = list[i] && typeof list[i] === "object" ? list[i] : {};
      var state = str(a.state);
      var item = document.createElement("li");
      item.className = "adapter-state";
      item.setAttribute("data-state", state);
      var label = document.createElement("span");
      label.className = "label";
      label.textContent = fill(T.adapterLabel, { index: int(a.index, i) });
      var port = document.createElement("span");
      port.className = "port";
      var kind = Object.prototype.hasOwnProperty.call(T.adapterKinds, str(a.kind))
                     ? T.adapterKinds[str(a.kind)] : str(a.kind);
      port.textContent = kind !== "" ? kind + " " + str(a.port) : str(a.port);
      var shown = document.createElement("span");
      shown.className = "state";
      shown.textContent = Object.prototype.hasOwnProperty.call(T.states, state)
                              ? T.states[state] : state;
      item.appendChild(label);
      item.appendChild(port);
      item.appendChild(shown);
      el.adapters.appendChild(item);
    }
  }

  function loadAdapters() {
    return getJson("api/adapters").then(showAdapters);
  }

  function loadAll() {
    return Promise.all([
      loadToday(),
      loadHistory(false),
      loadAdapters(),
    ]).then(function () {
      loaded = true;
    });
  }

  // A new call: at the top of today's list and of the history (when the search finds it),
  // highlighted for a moment and told to screen readers.
  function arrived(call) {
    noteOffset(call);
    rollDay();
    if (isToday(call)) {
      highlight(today.prepend(call));
      showTodayEmpty();
    }
    if (matches(query, call)) {
      highlight(history.prepend(call));
      showHistoryState(el.historyStatus.textContent);
    }
    var who = callerText(call);
    if (str(call.name) !== "")
      who += " " + str(call.name);
    el.announce.textContent = fill(T.announce, { who: who });
  }

  // After midnight today's list starts empty again; the history keeps every call.
  function rollDay() {
    if (todayDate !== "" && dateAt(serverOffset) !== todayDate) {
      todayDate = dateAt(serverOffset);
      today.clear();
      showTodayEmpty();
    }
  }

  function parseData(text) {
    try {
      var value = JSON.parse(text);
      return value && typeof value === "object" ? value : null;
    } catch (e) {
      return null;
    }
  }

  // The event stream. The browser reconnects by itself after a dropped connection and names the
  // last call it had (Last-Event-ID), so the server sends what was missed first; a stream the
  // server refused (an error status) is opened again here, from the same call on.
  function connect() {
    retryTimer = null;
    var url = "api/events";
    if (lastEventId !== null)
      url += "?lastEventId=" + encodeURIComponent(lastEventId);
    source = new EventSource(url);
    source.addEventListener("open", function () {
      retryMs = RETRY_FIRST_MS;
      el.banner.hidden = true;
      if (lostConnection || !loaded) {
        lostConnection = false;
        if (!loaded)
          loadAll().catch(function () {});
        else
          loadAdapters().catch(function () {});
      }
    });
    source.addEventListener("call", function (event) {
      if (event.lastEventId)
        lastEventId = event.lastEventId;
      var call = parseData(event.data);
      if (call)
        arrived(call);
    });
    source.addEventListener("adapters", function (event) {
      showAdapters(parseData(event.data));
    });
    source.addEventListener("error", function () {
      lostConnection = true;
      el.banner.hidden = false;
      if (source.readyState === EventSource.CLOSED && retryTimer === null) {
        source.close();
        retryTimer = setTimeout(connect, retryMs);
        retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
      }
    });
  }

  function search(text) {
    query = text.trim();
    loadHistory(false).catch(function () {});
  }

  function start() {
    applyTexts();
    el.banner = document.getElementById("banner");
    el.announce = document.getElementById("announce");
    el.adapters = document.getElementById("adapters");
    el.todayEmpty = document.getElementById("today-empty");
    el.historyTitle = document.getElementById("history-title");
    el.historyStatus = document.getElementById("history-status");
    el.historyEmpty = document.getElementById("history-empty");
    el.more = document.getElementById("more");
    el.clear = document.getElementById("search-clear");
    el.q = document.getElementById("q");
    today = new CallList(document.getElementById("today-calls"), false);
    history = new CallList(document.getElementById("history-calls"), true);

    document.getElementById("search").addEventListener("submit", function (event) {
      event.preventDefault();
      search(el.q.value);
    });
    var typing = null;
    el.q.addEventListener("input", function () {
      clearTimeout(typing);
      typing = setTimeout(function () {
        if (el.q.value.trim() !== query)
          search(el.q.value);
      }, 300);
    });
    el.clear.addEventListener("click", function () {
      el.q.value = "";
      search("");
    });
    el.more.addEventListener("click", function () {
      if (historyNext !== null)
        loadHistory(true).catch(function () {});
    });
    setInterval(rollDay, 60000);

    // The stream opens after the first page, from its newest call on: a call that arrives in
    // between is sent first.
    loadAll().catch(function () {}).then(connect);
  }

  if (document.readyState === "loading")
    document.addEventListener("DOMContentLoaded", start);
  else
    start();
})();
