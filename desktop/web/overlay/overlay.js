// @ts-check
// The desktop overlay: the app injects this plain script at document start
// into the top frame of every page of its window, after the line that sets
// `window.__QUORVELER_DESKTOP__ = { api: "http://127.0.0.1:{port}" }`
// (desktop/src/main/overlay.h). It points the pages at the app's own node
// through `quorvel.api`, and lays a status bar, the Earn screen and the
// settings menu over the page, and, while the node keeps failing to start,
// a panel with the node's reason and what repairs it, or while it reaches
// no peer, one with what it tried and what the user can do. It talks to the app
// only through the desktop bridge (`window.__quorvelerInvoke`, defined by
// the window before it) and shows only what `desktop_status` answers, asked
// every 2 s.
//
// Everything it adds has an id or class beginning `qvd-`. Values from the
// app reach the page only as text nodes (`el`), never as markup. It is not
// in the asset table, and no page policy admits it by hash: the window runs
// it as its own script. A page opened outside the app's window gets the
// error "desktop bridge not ready" from every call.
(() => {
  'use strict';

  if (window.top !== window || /** @type {any} */ (window).__quorvelerDesktopLoaded) return;
  /** @type {any} */ (window).__quorvelerDesktopLoaded = true;

  const desk = /** @type {any} */ (window).__QUORVELER_DESKTOP__;
  const API = desk && typeof desk.api === 'string' && desk.api ? desk.api : 'http://127.0.0.1:9555';
  const POLL_MS = 2000;

  // The node base is written once per run of the app: a base the user
  // types into a page later stays until the app starts again (the session
  // storage lives as long as the window's web view).
  try {
    if (sessionStorage.getItem('quorveler.desktop.api') !== API) {
      localStorage.setItem('quorvel.api', API);
      sessionStorage.setItem('quorveler.desktop.api', API);
    }
  } catch {
    // Without storage the pages keep their own default.
  }

  /**
   * One call through the desktop bridge; rejects with the app's text.
   * @param {string} command
   * @param {object} [args]
   * @returns {Promise<any>}
   */
  function call(command, args = {}) {
    const invoke = /** @type {any} */ (window).__quorvelerInvoke;
    if (typeof invoke !== 'function') return Promise.reject('desktop bridge not ready');
    try {
      return Promise.resolve(invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /** @param {unknown} e */
  const errText = (e) => String(e && typeof e === 'object' && 'message' in e ? e.message : e);
  /** @param {unknown} v */
  const num = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  };
  /** @param {unknown} v */
  const grouped = (v) => num(v).toLocaleString();
  /** @param {unknown} v */
  const text = (v) => (v === null || v === undefined ? '' : String(v));

  /**
   * An element with attributes (`class`, `id`, `title`, anything else set as
   * an attribute; `text` as its text) and children (elements or texts).
   * @param {string} tag
   * @param {Record<string, string | boolean | undefined>} [attrs]
   * @param {(Node | string)[]} [children]
   * @returns {HTMLElement}
   */
  function el(tag, attrs = {}, children = []) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === false) continue;
      if (k === 'text') e.textContent = String(v);
      else e.setAttribute(k, v === true ? '' : v);
    }
    e.append(...children);
    return e;
  }
  /** @param {string} id */
  const $ = (id) => document.getElementById(id);

  /** @type {any} the last `desktop_status` answer */
  let state = null;

  const STYLE = `
:root{--qvd-bg:rgba(12,14,20,.92);--qvd-fg:#e8ecf4;--qvd-muted:#98a2b3;--qvd-line:rgba(255,255,255,.1);
--qvd-ok:#22e5c7;--qvd-warn:#ffb86b;--qvd-bad:#ff6b6b;--qvd-panel:#10131b}
body{padding-bottom:44px!important}
#qvd-bar,#qvd-earn,#qvd-menu{font:13px/1.4 system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--qvd-fg);box-sizing:border-box}
#qvd-bar *,#qvd-earn *,#qvd-menu *,#qvd-problem *{box-sizing:border-box}
#qvd-bar{position:fixed;left:0;right:0;bottom:0;height:38px;z-index:2147483000;display:flex;align-items:center;gap:10px;
padding:0 10px 0 14px;background:var(--qvd-bg);border-top:1px solid var(--qvd-line);backdrop-filter:blur(10px);white-space:nowrap;overflow:hidden}
#qvd-dot{width:9px;height:9px;border-radius:50%;background:var(--qvd-muted);flex:none}
#qvd-dot.ok{background:var(--qvd-ok);box-shadow:0 0 8px var(--qvd-ok)}
#qvd-dot.warn{background:var(--qvd-warn)}
#qvd-dot.bad{background:var(--qvd-bad)}
#qvd-node{overflow:hidden;text-overflow:ellipsis}
#qvd-net,#qvd-val{color:var(--qvd-muted);overflow:hidden;text-overflow:ellipsis}
.qvd-bad{color:var(--qvd-bad)!important}
.qvd-warn{color:var(--qvd-warn)!important}
.qvd-space{flex:1}
#qvd-bar button{font:inherit;color:var(--qvd-fg);background:transparent;border:1px solid var(--qvd-line);border-radius:8px;
padding:4px 11px;cursor:pointer}
#qvd-bar button:hover,#qvd-bar button.on{background:rgba(255,255,255,.08)}
#qvd-earn-btn{border-color:rgba(34,229,199,.45)!important;color:var(--qvd-ok)!important}
#qvd-earn{position:fixed;inset:0 0 38px 0;z-index:2147482999;display:none;overflow:auto;padding:32px 16px;
background:rgba(4,5,9,.62);backdrop-filter:blur(6px)}
#qvd-earn.open{display:block}
.qvd-card{max-width:760px;margin:0 auto;background:var(--qvd-panel);border:1px solid var(--qvd-line);border-radius:16px;
padding:24px 28px;box-shadow:0 24px 60px rgba(0,0,0,.5);position:relative}
.qvd-card h2{font-size:24px;margin:0 0 8px}
.qvd-card h3{font-size:17px;margin:22px 0 8px}
.qvd-card p,.qvd-card li{color:#c9d1de}
.qvd-card ul{padding-left:20px}
.qvd-card li{margin:6px 0}
.qvd-card b,.qvd-card strong{color:var(--qvd-fg)}
.qvd-card code,.qvd-mono{font-family:ui-monospace,"JetBrains Mono",Menlo,monospace;font-size:12px}
.qvd-mono{word-break:break-all;color:var(--qvd-muted)}
#qvd-earn-close{position:absolute;top:16px;right:16px;font:inherit;color:var(--qvd-fg);background:transparent;
border:1px solid var(--qvd-line);border-radius:8px;padding:4px 11px;cursor:pointer}
.qvd-tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(150px,1fr));gap:8px;margin:12px 0}
.qvd-tile{border:1px solid var(--qvd-line);border-radius:10px;padding:8px 10px}
.qvd-tile .qvd-k{color:var(--qvd-muted);font-size:12px}
.qvd-tile .qvd-v{font-size:16px;font-weight:600}
.qvd-box{border:1px solid var(--qvd-line);border-radius:10px;padding:10px 12px;margin:12px 0;color:#c9d1de}
.qvd-box.qvd-bad{border-color:rgba(255,107,107,.5);background:rgba(255,107,107,.08)}
.qvd-box.qvd-warnbox{border-color:rgba(255,184,107,.5);background:rgba(255,184,107,.08)}
.qvd-note{color:var(--qvd-muted);font-size:12px}
.qvd-ack{display:flex;gap:8px;align-items:flex-start;margin:12px 0;color:#c9d1de;font-size:13px}
#qvd-earn input[type=checkbox],#qvd-menu input[type=checkbox]{width:auto;margin:2px 0 0;padding:0;flex:none;accent-color:var(--qvd-ok)}
#qvd-become{font:600 14px/1 system-ui,sans-serif;color:#06070b;border:0;border-radius:10px;padding:11px 18px;cursor:pointer;
background:linear-gradient(100deg,#22e5c7,#6ea8ff 45%,#8b6cff 75%,#f06bd0)}
#qvd-become:disabled{opacity:.45;cursor:not-allowed}
.qvd-wait{margin-left:10px;color:var(--qvd-muted)}
.qvd-log{white-space:pre-wrap;background:rgba(0,0,0,.3);border:1px solid var(--qvd-line);border-radius:10px;padding:10px 12px;margin:12px 0}
#qvd-menu{position:fixed;right:10px;bottom:46px;z-index:2147483001;min-width:280px;max-width:420px;display:none;
background:var(--qvd-panel);border:1px solid var(--qvd-line);border-radius:12px;padding:10px 12px;box-shadow:0 16px 40px rgba(0,0,0,.5)}
#qvd-menu.open{display:block}
#qvd-menu label{display:flex;gap:8px;align-items:flex-start;margin:6px 0;cursor:pointer;color:var(--qvd-fg);font-size:13px}
#qvd-menu label.qvd-off{cursor:default;color:var(--qvd-muted)}
.qvd-why{display:block;font-size:12px;margin-top:2px;color:var(--qvd-warn)}
#qvd-menu hr{border:0;border-top:1px solid var(--qvd-line);margin:8px 0}
#qvd-menu a{display:block;color:var(--qvd-fg);text-decoration:none;padding:4px 0;cursor:pointer}
#qvd-menu a:hover{color:var(--qvd-ok)}
#qvd-update{color:var(--qvd-muted);margin:4px 0;white-space:normal}
#qvd-update a{display:inline;color:var(--qvd-ok);margin-right:8px}
.qvd-info{color:var(--qvd-muted);font-size:12px;margin-top:8px;word-break:break-all}
#qvd-problem{position:fixed;left:10px;bottom:46px;z-index:2147483000;max-width:min(640px,calc(100% - 20px));display:none;
background:var(--qvd-panel);border:1px solid rgba(255,107,107,.5);border-radius:12px;padding:10px 12px;color:#c9d1de;
font-size:13px;box-shadow:0 16px 40px rgba(0,0,0,.5);word-break:break-word}
#qvd-problem.open{display:block}
#qvd-problem b{color:var(--qvd-bad)}
#qvd-problem p{margin:6px 0 0}
#qvd-problem ul{margin:4px 0 0;padding-left:20px}
@media (max-width:760px){.qvd-hide-narrow{display:none!important}}
`;

  // ---- status bar -------------------------------------------------------

  /**
   * The node text and the dot's class: the first rule that matches.
   * @param {any} s the `status` member of `desktop_status`
   * @returns {{dot: string, text: string}}
   */
  function nodeLine(s) {
    let dot;
    let line;
    if (s.setup_error != null) {
      dot = 'bad';
      line = 'Node setup failed: ' + text(s.setup_error);
    } else if (s.phase === 'restarting') {
      dot = 'warn';
      line = `Node stopped, restarting (${num(s.restarts)})…`;
    } else if (s.phase === 'error') {
      dot = 'bad';
      line = 'Node error: ' + text(s.last_exit);
    } else if (s.phase !== 'running' || s.api_ok !== true) {
      dot = 'warn';
      line = 'Starting node…';
    } else if (s.matches === false) {
      dot = 'bad';
      line = 'Wrong network';
    } else if (s.no_peer_reachable != null) {
      // The panel above the bar says what was tried and what to do.
      return { dot: 'bad', text: 'No peer reachable · height ' + grouped(s.height) };
    } else if (s.synced === true) {
      dot = 'ok';
      line = 'In sync · height ' + grouped(s.height);
    } else {
      dot = 'warn';
      line = 'Syncing · ' + grouped(s.height) + (num(s.network_height) !== 0 ? ' / ' + grouped(s.network_height) : '');
    }
    if (s.phase === 'running' && s.api_ok === true) {
      const peers = num(s.peers);
      line += ` · ${peers} peer${peers === 1 ? '' : 's'}`;
    }
    return { dot, text: line };
  }

  /** @param {any} v a `ValidatorStatus` */
  const validatorState = (v) => (v.jailed ? 'jailed' : v.active ? 'active' : v.on_chain ? 'bonded, joins next epoch' : 'pending');

  function drawBar() {
    if (!state || !state.status) return;
    const s = state.status;
    const { dot, text: line } = nodeLine(s);
    const dotEl = $('qvd-dot');
    const node = $('qvd-node');
    if (dotEl) dotEl.className = dot;
    if (node && node.textContent !== line) node.textContent = line;
    if (node) node.title = text(s.last_exit);
    drawProblem(s);

    const net = $('qvd-net');
    if (net) {
      if (s.matches === true) {
        net.className = 'qvd-hide-narrow';
        net.replaceChildren('✓ ' + (text(s.network_name) || text(s.expected_chain_id)) + ' ',
          el('span', { title: 'chain id and genesis hash match the network profile', text: '(matches network)' }));
      } else if (s.matches === false) {
        net.className = 'qvd-hide-narrow qvd-bad';
        net.textContent = `✗ node is on ${text(s.chain_id)}, expected ${text(s.expected_chain_id)}`;
      } else {
        net.className = 'qvd-hide-narrow';
        net.textContent = text(s.network_name);
      }
    }

    const val = $('qvd-val');
    if (val) {
      const v = s.validator;
      if (s.validator_enabled === true && v) {
        val.className = 'qvd-hide-narrow';
        val.textContent = '· Validator ' + validatorState(v) + (v.on_chain ? ` · uptime ${text(v.uptime_pct)}%` : '');
      } else if (s.lock_problem != null) {
        val.className = 'qvd-hide-narrow qvd-warn';
        val.textContent = '· validator paused (lock)';
      } else {
        val.className = 'qvd-hide-narrow';
        val.textContent = '';
      }
    }
  }

  // At most this many of the addresses the node tried are listed.
  const TRIED_SHOWN = 8;

  /**
   * What the panel above the bar shows, as texts: the node's own reason and
   * the repair hint while it keeps failing to start (the bar's text only
   * says that it stopped); while it runs and reaches no peer, the addresses
   * it tried with their reasons, and what the user can do. Null: nothing.
   * @param {any} s the `status` member of `desktop_status`
   * @returns {{title: string, lines: string[], advice: string[]} | null}
   */
  function problemOf(s) {
    if (s.setup_error != null) return null;
    if (s.repair_hint != null) {
      return { title: 'The node cannot start: ', lines: [text(s.node_error)], advice: [text(s.repair_hint)] };
    }
    const np = s.no_peer_reachable;
    if (s.phase !== 'running' || s.api_ok !== true || s.matches === false || !np || typeof np !== 'object') return null;
    const tried = Array.isArray(np.tried) ? np.tried.filter((/** @type {any} */ t) => t && typeof t === 'object') : [];
    const lines = tried.slice(0, TRIED_SHOWN).map((/** @type {any} */ t) =>
      text(t.address) + (t.error == null ? '' : ': ' + text(t.error)));
    if (tried.length > TRIED_SHOWN) lines.push(`and ${tried.length - TRIED_SHOWN} more`);
    const advice = [];
    // Hosts under .example, the reserved name, are the shipped profile's
    // stand-ins for the network's own seed hosts.
    if (tried.length > 0 && tried.every((/** @type {any} */ t) => /\.example(:\d+)?$/.test(text(t.address)))) {
      advice.push('These addresses are placeholders: no public test network runs yet.');
    }
    advice.push('To use the app now, run it on a local chain of your own: make desktop-run in the source folder ' +
      '(see README.md). Or start it with QUORVELER_PROFILE set to a network profile whose seed_peers name a node of ' +
      'this network that you can reach.');
    return {
      title: 'No peer reachable. ',
      lines: [tried.length ? 'The node tried:' : 'The node has no peer address to try.', ...lines],
      advice,
    };
  }

  /** @param {any} s the `status` member of `desktop_status` */
  function drawProblem(s) {
    const box = $('qvd-problem');
    if (!box) return;
    const shown = problemOf(s);
    const key = shown ? JSON.stringify(shown) : '';
    if (box.getAttribute('data-shown') !== key) {
      box.setAttribute('data-shown', key);
      box.replaceChildren(...(shown ? [el('b', { text: shown.title }), shown.lines[0],
        ...(shown.lines.length > 1 ? [el('ul', {}, shown.lines.slice(1).map((l) => el('li', { text: l })))] : []),
        ...shown.advice.map((a) => el('p', { text: a }))] : []));
    }
    box.classList.toggle('open', shown !== null);
  }

  // ---- Earn screen ------------------------------------------------------

  /** An amount text as a number in the user's locale (at most 4 decimals), else as it stands. @param {unknown} v */
  function amount(v) {
    const t = text(v);
    const n = Number(t);
    return t.trim() !== '' && Number.isFinite(n) ? n.toLocaleString(undefined, { maximumFractionDigits: 4 }) : t;
  }

  /** @param {any} d the whole `desktop_status` answer */
  function validatorPart(d) {
    const s = d.status;
    const v = s.validator;
    const out = [el('h3', { text: 'Your testnet validator' })];
    if (v) {
      const on = v.on_chain === true;
      const dash = '–';
      const tiles = [
        ['Status', v.jailed ? 'Jailed' : v.active ? 'Active' : on ? 'Bonded (next epoch)' : 'Waiting for bond'],
        ['Signed blocks', grouped(v.signed_blocks)],
        ['Uptime', on ? text(v.uptime_pct) + '%' : dash],
        ['Rewards earned', on ? amount(v.rewards_earned) : dash],
        ['Stake', on ? amount(v.stake) : dash],
        ['Voting power', on ? text(v.voting_power_pct) + '%' : dash],
        ['Spendable balance', text(v.balance) === '' ? dash : amount(v.balance)],
        ['Slashed', on ? amount(v.slashed) : dash],
      ];
      out.push(el('div', { class: 'qvd-mono', text: text(v.address) }),
        el('div', { class: 'qvd-tiles' }, tiles.map(([k, value]) =>
          el('div', { class: 'qvd-tile' }, [el('div', { class: 'qvd-k', text: k }), el('div', { class: 'qvd-v', text: value })]))));
      if (v.jailed) {
        out.push(el('div', { class: 'qvd-box qvd-bad', text: 'This validator is jailed (it missed too many blocks or was ' +
          'penalised). It earns nothing until it is unjailed. Keep the app running and online.' }));
      }
      out.push(el('p', { class: 'qvd-note' }, ['Rewards and uptime come from the node\'s ', el('code', { text: '/validators' }),
        ' record. New validators join the active set at the next epoch (about an hour).']));
    }
    out.push(el('div', { class: 'qvd-box' }, [el('b', { text: 'Keep it online.' }), ' A validator only earns while this ' +
      'computer is on, awake and connected. Use “Keep running in background”, “Start at login” and “Prevent sleep while ' +
      'validating” (⚙︎ in the status bar or the tray menu).']));
    return out;
  }

  /**
   * @param {any} d the whole `desktop_status` answer
   * @param {boolean} acked the acknowledgement as the last drawing had it
   */
  function becomePart(d, acked) {
    const earn = d.earn || {};
    const synced = d.status.synced === true;
    const running = earn.running === true;
    const ready = synced && !running && acked;
    const button = el('button', { id: 'qvd-become', type: 'button', disabled: !ready,
      text: running ? 'Working…' : 'Become a testnet validator' });
    return [
      el('h3', { text: 'Become a testnet validator' }),
      el('p', {}, ['One click will: create an ML-DSA-65 validator key on this computer, ask the testnet faucet for coins, ' +
        'bond 1,000 coins as stake, switch this node to validating (', el('code', { text: 'validator_key' }),
        ' in node.json) and restart it.']),
      el('div', { class: 'qvd-box qvd-warnbox' }, [el('b', { text: 'One validator key, one machine.' }),
        ' Never copy this key to another computer or run this app as a validator on two machines at once. Two machines ' +
        'with the same key sign conflicting votes and the network ', el('b', { text: 'slashes' }),
        ' (destroys) that stake. This app runs at most one validator key per user account on this computer (lock file: ',
        el('span', { class: 'qvd-mono', text: text(d.machine_lock) }), ').']),
      el('label', { class: 'qvd-ack' }, [el('input', { type: 'checkbox', id: 'qvd-ack', checked: acked }),
        el('span', { text: 'I understand: this is a testnet, a full node alone earns nothing, and running this key on two ' +
          'machines gets it slashed.' })]),
      el('div', {}, [button, ...(synced ? [] : [el('span', { class: 'qvd-wait', text: 'Waiting for your node to finish syncing…' })])]),
    ];
  }

  /** @param {any} earn */
  function progressPart(earn) {
    const steps = Array.isArray(earn.steps) ? earn.steps.map(text) : [];
    if (steps.length) {
      let log = steps.join('\n');
      if (earn.error != null) log += '\n\n✗ ' + text(earn.error);
      if (earn.done === true) log += '\n\n✓ Done';
      return [el('div', { class: 'qvd-log qvd-mono', text: log })];
    }
    return earn.error != null ? [el('div', { class: 'qvd-box qvd-bad', text: text(earn.error) })] : [];
  }

  let lastEarnBody = '';
  function drawEarn() {
    const body = $('qvd-earn-body');
    if (!body || !state || !state.status) return;
    const s = state.status;
    const ack = /** @type {HTMLInputElement | null} */ ($('qvd-ack'));
    const parts = [];
    if (s.lock_problem != null) {
      parts.push(el('div', { class: 'qvd-box qvd-bad' }, [el('b', { text: 'Validating is paused on this app.' }), ' ',
        text(s.lock_problem)]));
    }
    if (s.validator_enabled === true || (s.validator && s.validator.on_chain === true)) parts.push(...validatorPart(state));
    else parts.push(...becomePart(state, !!(ack && ack.checked)));
    parts.push(...progressPart(state.earn || {}));
    const fresh = el('div', {}, parts);
    // Rebuilt only when something changed, so that focus and selection stay
    // while the status repeats itself every two seconds.
    if (fresh.innerHTML === lastEarnBody) return;
    lastEarnBody = fresh.innerHTML;
    body.replaceChildren(...fresh.childNodes);
  }

  function earnParts() {
    /** @param {string} bold @param {string} rest */
    const point = (bold, rest) => el('li', {}, [el('b', { text: bold }), ' ' + rest]);
    return [
      el('button', { id: 'qvd-earn-close', type: 'button', text: 'Close' }),
      el('h2', { text: 'Earn' }),
      el('p', { text: 'Be clear about what earns and what does not:' }),
      el('ul', {}, [
        point('Only validators with bonded stake earn block rewards.', 'A validator locks (bonds) coins and signs blocks; ' +
          'rewards are paid in proportion to stake and to blocks actually signed.'),
        point('A full node alone earns nothing.', 'Running one helps the network (it checks every block and serves your ' +
          'wallet privately), but it is not paid.'),
        point('This is a testnet.', 'Testnet coins and testnet rewards have no value.'),
        point('The mainnet airdrop is a one-time allocation', 'computed from the public testnet record using rules published ' +
          'in advance. It is not a stream of income, and nothing here guarantees you will receive any amount.'),
      ]),
      el('div', { id: 'qvd-earn-body' }),
    ];
  }

  /** @param {boolean} open */
  function setEarn(open) {
    const earn = $('qvd-earn');
    if (!earn) return;
    earn.classList.toggle('open', open);
    $('qvd-earn-btn')?.classList.toggle('on', open);
    if (open) drawEarn();
  }

  function become() {
    call('become_validator').then(refresh, (e) => {
      const message = errText(e);
      // "cancelled" is the user's own answer to the app's confirmation dialog.
      if (message !== 'cancelled') alert(message);
    });
  }

  // ---- settings menu ----------------------------------------------------

  function drawMenu() {
    const menu = $('qvd-menu');
    if (!menu) return;
    if (!state || !state.status) {
      menu.replaceChildren();
      return;
    }
    const settings = state.settings || {};
    /** @param {string} key @param {boolean} checked @param {string} label */
    const box = (key, checked, label) => el('label', {}, [
      el('input', { type: 'checkbox', 'data-key': key, checked: checked === true }), el('span', { text: label })]);
    /** @param {string} action @param {string} label */
    const link = (action, label) => el('a', { href: '#', 'data-action': action, text: label });
    // A desktop without a menu-bar icon: a hidden window could not be
    // brought back, so the app quits when it is closed and says why.
    const bgOff = typeof state.background_unavailable === 'string' ? state.background_unavailable : null;
    const background = bgOff === null
      ? box('keep_running_bg', settings.keep_running_bg, 'Keep running in background when the window is closed')
      : el('label', { class: 'qvd-off' }, [
        el('input', { type: 'checkbox', 'data-key': 'keep_running_bg', checked: false, disabled: true }),
        el('span', {}, ['Keep running in background when the window is closed',
          el('span', { id: 'qvd-bg-off', class: 'qvd-why', text: bgOff })])]);
    menu.replaceChildren(
      background,
      box('autostart', state.autostart, 'Start at login'),
      box('prevent_sleep', settings.prevent_sleep, 'Prevent sleep while validating'),
      el('hr'),
      link('restart', 'Restart node'),
      link('folder', 'Open data folder'),
      link('update', 'Check for updates'),
      el('div', { id: 'qvd-update' }),
      el('div', { class: 'qvd-info' }, [
        `Local API ${text(state.status.api_base)} · P2P port ${num(state.status.p2p_port)}`, el('br'),
        `Data: ${text(state.data_dir)}`, el('br'),
        ...(state.status.repaired != null ? [`Repaired at start: ${text(state.status.repaired)}`, el('br')] : []),
        `Quorveler Desktop ${text(state.version)}`]));
  }

  /** @param {boolean} open */
  function setMenu(open) {
    const menu = $('qvd-menu');
    if (!menu) return;
    if (open) drawMenu();
    menu.classList.toggle('open', open);
  }

  /** @param {string} line */
  function updateLine(line) {
    const u = $('qvd-update');
    if (u) u.textContent = line;
  }

  function checkUpdate() {
    updateLine('Checking…');
    call('check_update').then((r) => {
      const u = $('qvd-update');
      if (!u) return;
      if (r && r.status === 'available') {
        const files = Array.isArray(r.files) ? r.files : [];
        u.replaceChildren(`Version ${text(r.version)} is available (signed). `,
          ...files.map((/** @type {any} */ f) => el('a', { href: '#', 'data-download': text(f && f.name), text: 'Download ' + text(f && f.name) })));
      } else if (r && r.status === 'current') {
        u.textContent = `You have the latest version (${text(r.current)}).`;
      } else {
        u.textContent = 'Update check unavailable: ' + text(r && r.reason);
      }
    }, (e) => updateLine(errText(e)));
  }

  /** @param {string} name */
  function download(name) {
    updateLine('Downloading and checking…');
    call('download_update', { name }).then((path) => updateLine('Saved and verified: ' + text(path)),
      (e) => updateLine(errText(e)));
  }

  // ---- start ------------------------------------------------------------

  function refresh() {
    call('desktop_status').then((d) => {
      state = d;
      drawBar();
      if ($('qvd-earn')?.classList.contains('open')) drawEarn();
    }, () => {});
  }

  /** @param {string} page */
  const go = (page) => { location.href = page; };

  function build() {
    if ($('qvd-bar')) return;
    document.head.append(el('style', { id: 'qvd-style', text: STYLE }));
    const bar = el('div', { id: 'qvd-bar', role: 'status' }, [
      el('span', { id: 'qvd-dot' }),
      el('span', { id: 'qvd-node', text: 'Starting node…' }),
      el('span', { id: 'qvd-net', class: 'qvd-hide-narrow' }),
      el('span', { id: 'qvd-val', class: 'qvd-hide-narrow' }),
      el('span', { class: 'qvd-space' }),
      el('button', { type: 'button', 'data-page': 'wallet.html', title: 'Your wallet', text: 'Wallet' }),
      el('button', { type: 'button', 'data-page': 'explorer.html', title: 'Block explorer', class: 'qvd-hide-narrow',
        text: 'Explorer' }),
      el('button', { type: 'button', id: 'qvd-earn-btn', title: 'Validators and rewards', text: 'Earn' }),
      el('button', { type: 'button', id: 'qvd-menu-btn', title: 'Settings', 'aria-label': 'Settings', text: '\u2699\uFE0E' }),
    ]);
    const earn = el('div', { id: 'qvd-earn', role: 'dialog', 'aria-label': 'Earn' }, [el('div', { class: 'qvd-card' }, earnParts())]);
    const menu = el('div', { id: 'qvd-menu' });
    const problem = el('div', { id: 'qvd-problem', role: 'alert' });
    document.body.append(bar, earn, menu, problem);

    bar.addEventListener('click', (ev) => {
      const b = /** @type {Element} */ (ev.target).closest('button');
      if (!b) return;
      const page = b.getAttribute('data-page');
      if (page) go(page);
      else if (b.id === 'qvd-earn-btn') setEarn(!earn.classList.contains('open'));
      else if (b.id === 'qvd-menu-btn') setMenu(!menu.classList.contains('open'));
    });
    earn.addEventListener('click', (ev) => {
      const t = /** @type {HTMLElement} */ (ev.target);
      if (t === earn || t.id === 'qvd-earn-close') setEarn(false);
      else if (t.id === 'qvd-become') become();
      else if (t.id === 'qvd-ack') drawEarn();
    });
    menu.addEventListener('change', (ev) => {
      const box = /** @type {HTMLInputElement} */ (ev.target);
      const key = box.getAttribute('data-key');
      if (!key) return;
      const value = box.checked;
      call('set_setting', { key, value }).then(refresh, (e) => {
        // The setting did not change: the box shows it as it is.
        box.checked = !value;
        alert(errText(e));
      });
    });
    menu.addEventListener('click', (ev) => {
      const a = /** @type {Element} */ (ev.target).closest('a');
      if (!a) return;
      ev.preventDefault();
      const action = a.getAttribute('data-action');
      const name = a.getAttribute('data-download');
      if (action === 'restart') {
        call('restart_node').catch(() => {});
        setMenu(false);
      } else if (action === 'folder') {
        call('open_data_dir').catch(() => {});
        setMenu(false);
      } else if (action === 'update') {
        checkUpdate();
      } else if (name !== null) {
        download(name);
      }
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      setEarn(false);
      setMenu(false);
    });
    if (location.hash === '#earn') setEarn(true);
  }

  /** @type {any} */ (window).__quorvelerShow = (/** @type {unknown} */ page) => {
    if (page === 'earn') {
      if ($('qvd-earn')) setEarn(true);
      else go('wallet.html#earn');
    } else if (page === 'wallet') {
      if (!location.pathname.includes('wallet.html')) go('wallet.html');
    }
  };

  function start() {
    build();
    refresh();
    setInterval(refresh, POLL_MS);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
