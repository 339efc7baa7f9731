// Installed by the host into every page of every window before the page's own scripts run.
// Defines __HOST_BRIDGE__: invoke(command, args) -> Promise, listen(event, cb) -> unlisten,
// emit(event, payload), the updater operations, and synchronous seal/unseal for protected
// local-store entries.
(function () {
  'use strict';
  if (window.__HOST_BRIDGE__ || !window.qt || !window.qt.webChannelTransport) return;
  var transport = window.qt.webChannelTransport;
  var QWebChannel = (function () {
    var module;
    var exports;
    //@QWEBCHANNEL_JS@
    return QWebChannel;
  })();

  var host = null;
  var waiting = [];
  var listeners = new Map();
  var replies = new Map();
  var nextReply = 1;

  function deliver(name, payloadJson) {
    var set = listeners.get(name);
    if (!set || set.size === 0) return;
    var payload;
    try {
      payload = JSON.parse(payloadJson);
    } catch (e) {
      return;
    }
    Array.from(set).forEach(function (callback) {
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  new QWebChannel(transport, function (channel) {
    host = channel.objects.tarnholmBridge;
    host.hostEvent.connect(deliver);
    host.asyncReply.connect(function (id, replyJson) {
      var pending = replies.get(id);
      if (!pending) return;
      replies.delete(id);
      settle(replyJson, pending.ok, pending.fail);
    });
    waiting.splice(0).forEach(function (go) {
      go(host);
    });
  });

  function ready() {
    return host ? Promise.resolve(host) : new Promise(function (go) { waiting.push(go); });
  }

  function settle(replyJson, ok, fail) {
    var reply;
    try {
      reply = JSON.parse(replyJson);
    } catch (e) {
      fail('malformed reply from the host');
      return;
    }
    if (reply.ok) ok(reply.result === undefined ? null : reply.result);
    else fail(reply.error);
  }

  function call(method, args) {
    return ready().then(function (h) {
      return new Promise(function (ok, fail) {
        h[method].apply(h, args.concat([function (replyJson) { settle(replyJson, ok, fail); }]));
      });
    });
  }

  function callAsync(method, args) {
    return ready().then(function (h) {
      return new Promise(function (ok, fail) {
        var id = nextReply++;
        replies.set(id, { ok: ok, fail: fail });
        h[method].apply(h, [id].concat(args));
      });
    });
  }

  // Seal and unseal must be synchronous for the local store, so they use a synchronous request
  // to the private origin; large values go in pieces to stay within URL limits.
  var CHUNK = 32768;
  function hostCall(op, text) {
    var base = location.protocol + '//' + location.host + '/__host/';
    var id = '';
    var rest = String(text);
    if (rest.length > CHUNK) {
      id = Math.random().toString(36).slice(2) + Date.now().toString(36);
      while (rest.length > CHUNK) {
        get(base + 'chunk?id=' + id + '&v=' + encodeURIComponent(rest.slice(0, CHUNK)));
        rest = rest.slice(CHUNK);
      }
    }
    return get(base + op + '?' + (id ? 'id=' + id + '&' : '') + 'v=' + encodeURIComponent(rest) +
      '&n=' + Math.random().toString(36).slice(2));
  }
  function get(url) {
    var xhr = new XMLHttpRequest();
    xhr.open('GET', url, false);
    xhr.send();
    if (xhr.status !== 200) throw new Error('host refused the request');
    return xhr.responseText;
  }

  var bridge = {
    // "software" when the engine draws without a GPU: the page keeps its decorations still then.
    rendering: '@HOST_RENDERING@',
    invoke: function (command, args) {
      return call('invoke', [String(command), JSON.stringify(args === undefined ? null : args)]);
    },
    listen: function (event, callback) {
      var name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      var entry = function (payload) { callback(payload); };
      listeners.get(name).add(entry);
      return function () {
        var set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    emit: function (event, payload) {
      return call('emitEvent', [String(event), JSON.stringify(payload === undefined ? null : payload)]);
    },
    updater: {
      check: function () { return callAsync('updaterCheck', []); },
      downloadAndInstall: function (handle) { return callAsync('updaterInstall', [Number(handle)]); },
      restart: function () { return Promise.reject('restart is not available'); },
    },
    seal: function (text) {
      return hostCall('seal', text);
    },
    unseal: function (text) {
      try {
        return hostCall('unseal', text);
      } catch (e) {
        return null;
      }
    },
  };
  Object.freeze(bridge.updater);
  Object.defineProperty(window, '__HOST_BRIDGE__', {
    value: Object.freeze(bridge),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
