// The inventory page: every scan goes to the server at once, one call after
// another, and the grid, the counters and the unmatched codes are drawn from
// the answers. The list behaviour (selection, menu, keys) is app.js's; it
// calls window.inv.fix and window.inv.del for the "invlines" menu.
//
// Texts from data (names, codes) go in with textContent only.
'use strict';

(function () {
  const root = document.getElementById('inv');
  if (!root) return;

  const T = {
    ready: 'Сканер готов: пикайте товар подряд, каждый скан +1',
    error: 'Ошибка: ',
    factOf: '  — факт ',
    of: ' из ',
    byBook: ' по учёту',
    unknownA: 'Штрихкод ',
    unknownB: ' не найден — он в списке «Не найдено» справа',
    scanned: 'Отсканировано: ',
    pos: ' поз., ',
    pcs: ' шт.',
    unscanned: 'Не отсканировано: ',
    surplus: 'Излишки: ',
    shortage: 'Недостача: ',
    posOn: ' поз. на ',
    rub: ' ₽',
    unknownCount: 'Не найдено кодов: ',
    emptyScanned: 'Пока ничего не отсканировано — пикайте товар сканером, каждый скан +1.',
    empty: 'В этом списке пусто.',
    notCounted: '—',
    fixAskA: 'Факт для «',
    fixAskB: '» (по учёту ',
    fixAskC: ')',
    fixBad: 'Введите количество числом',
    fixed: 'Факт исправлен: ',
    dash: ' — ',
    delAskA: 'Убрать «',
    delAskB: '» из пересчёта? Насчитанное (',
    delAskC: ') обнулится.',
    removed: 'Убрано из пересчёта: ',
    bind: 'Привязать',
    create: 'Создать товар',
    edit: '✎',
    drop: '✕',
    dropAskA: 'Убрать код ',
    dropAskB: ' из списка?',
    qtyAskA: 'Сколько штук с кодом ',
    qtyAskB: '?',
    noHits: 'Не найдено',
    boundA: 'Код ',
    boundB: ' привязан к «',
    boundC: '», +',
    nothing: 'Ничего не отсканировано.',
    forceA: 'Не найдено штрихкодов: ',
    forceB: '. Они не попадут в пересчёт. Всё равно провести?',
    postAsk: 'Провести инвентаризацию?',
    shortLine: ' ₽ — будет документ «Списание».',
    surplusLine: ' ₽ — будет документ «Поступление».',
    even: 'Расхождений нет, остатки не изменятся.',
    zeroA: 'Не отсканировано ',
    zeroB: ' поз. — считаются отсутствующими.',
    deleteAsk: 'Удалить эту инвентаризацию со всем насчитанным?',
    cancelAsk: 'Отменить инвентаризацию? Её списание и поступление тоже отменятся, остатки вернутся.',
  };

  const MSG_MS = 6000;
  const FLASH_MS = 700;
  const FLASH_UNKNOWN_MS = 900;
  const FIND_PAUSE_MS = 200;

  const id = root.dataset.id;
  const draft = root.dataset.edit === '1';
  const base = '/docs/' + encodeURIComponent(id) + '/';

  const grid = document.getElementById('invGrid');
  const body = grid.tBodies[0];
  const codeField = document.getElementById('scanCode');
  const qtyField = document.getElementById('scanQty');
  const status = document.getElementById('scanStatus');
  const counters = document.getElementById('invCounters');
  const filters = document.getElementById('invFilters');
  const panel = document.getElementById('invUnknown');
  const zeroBox = document.getElementById('invZero');
  const foot = document.getElementById('invFoot');
  const dlg = document.getElementById('bindDlg');
  const bindQ = document.getElementById('bindQ');
  const hitsBody = document.getElementById('bindHits').tBodies[0];

  const rows = new Map(); // goods id → row of the count
  let unknown = [];
  let filter = draft ? 'scanned' : 'diff';
  let binding = null; // the unmatched code being bound

  // ---------------------------------------------------------------------------
  // Numbers

  function qtyText(q) {
    const sign = q < 0 ? '-' : '';
    const m = Math.abs(q);
    const whole = Math.floor(m / 1000);
    const rest = m % 1000;
    if (!rest) return sign + whole;
    return sign + whole + ',' + String(rest).padStart(3, '0').replace(/0+$/, '');
  }

  function signed(q) {
    return q > 0 ? '+' + qtyText(q) : qtyText(q);
  }

  function moneyText(k) {
    const sign = k < 0 ? '-' : '';
    const m = Math.abs(Math.round(k));
    const rub = String(Math.floor(m / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');
    return sign + rub + ',' + String(m % 100).padStart(2, '0');
  }

  function amount(price, q) {
    return Math.trunc((price * q) / 1000);
  }

  // ---------------------------------------------------------------------------
  // Calls, strictly one after another

  let queue = Promise.resolve();

  function call(name, fields) {
    const run = async () => {
      const opts = { credentials: 'same-origin', cache: 'no-store' };
      if (fields) {
        opts.method = 'POST';
        opts.headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
        opts.body = new URLSearchParams(fields).toString();
      }
      const res = await fetch(base + name, opts);
      if (res.redirected && new URL(res.url).pathname.startsWith('/login')) {
        location.reload();
        throw new Error('');
      }
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const answer = await res.json();
      if (answer && answer.error) throw new Error(answer.error);
      return answer;
    };
    const p = queue.then(run);
    queue = p.catch(() => {});
    return p;
  }

  // ---------------------------------------------------------------------------
  // Sounds and the status line

  let audio = null;

  function beep(freq, type, gain, ms) {
    try {
      audio = audio || new (window.AudioContext || window.webkitAudioContext)();
      const osc = audio.createOscillator();
      const vol = audio.createGain();
      osc.type = type;
      osc.frequency.value = freq;
      vol.gain.value = gain;
      osc.connect(vol).connect(audio.destination);
      osc.start();
      osc.stop(audio.currentTime + ms / 1000);
    } catch (_) { /* no sound on this machine */ }
  }

  const high = () => beep(1760, 'sine', 0.12, 80);
  const low = () => beep(220, 'square', 0.18, 350);

  function say(text, kind) {
    status.textContent = text;
    status.classList.toggle('ok', kind === 'ok');
    status.classList.toggle('bad', kind === 'bad');
  }

  function failed(e) {
    if (!e || !e.message) return;
    low();
    say(T.error + e.message, 'bad');
  }

  // ---------------------------------------------------------------------------
  // Rows, filters and counters

  function zeroOn() {
    return !zeroBox || zeroBox.checked;
  }

  // The difference that counts: an uncounted row of a draft is no shortage
  // while the "zero" box is unticked.
  function diffOf(r) {
    if (draft && !r.scanned && !zeroOn()) return 0;
    return r.fact - r.book;
  }

  const PASSES = {
    scanned: (r) => r.scanned,
    diff: (r) => diffOf(r) !== 0,
    surplus: (r) => diffOf(r) > 0,
    short: (r) => diffOf(r) < 0,
    unscanned: (r) => !r.scanned,
    match: (r) => r.scanned && diffOf(r) === 0,
    all: () => true,
  };

  function ordered() {
    const list = Array.from(rows.values()).filter(PASSES[filter]);
    if (filter === 'scanned') list.sort((a, b) => b.seq - a.seq);
    else list.sort((a, b) => a.name.localeCompare(b.name, 'ru'));
    return list;
  }

  function cell(tr, text, cls) {
    const td = document.createElement('td');
    if (cls) td.className = cls;
    td.textContent = text;
    tr.appendChild(td);
    return td;
  }

  function drawRows() {
    const kept = window.zzLists && window.zzLists.selected(grid);
    const keptID = kept ? kept.dataset.id : null;
    body.textContent = '';
    const list = ordered();
    if (!list.length) {
      const tr = document.createElement('tr');
      tr.className = 'empty';
      const td = cell(tr, filter === 'scanned' && draft ? T.emptyScanned : T.empty);
      td.colSpan = 8;
      body.appendChild(tr);
    }
    list.forEach((r, i) => {
      const tr = document.createElement('tr');
      tr.dataset.id = String(r.gid);
      tr.dataset.gid = String(r.gid);
      tr.dataset.name = r.name;
      const d = diffOf(r);
      if (r.scanned || d !== 0) tr.className = d > 0 ? 'inv-surplus' : d < 0 ? 'inv-short' : 'inv-match';
      cell(tr, String(i + 1), 'n');
      cell(tr, String(r.gid));
      cell(tr, r.barcode);
      const name = cell(tr, r.name);
      if (r.cat) {
        const small = document.createElement('small');
        small.className = 'muted';
        small.textContent = ' ' + r.cat;
        name.appendChild(small);
      }
      cell(tr, qtyText(r.book), 'num');
      cell(tr, r.scanned ? qtyText(r.fact) : T.notCounted, 'num');
      cell(tr, d === 0 ? '0' : signed(d), 'num');
      cell(tr, d === 0 ? '' : moneyText(amount(r.price, d)), 'num');
      body.appendChild(tr);
    });
    if (window.zzLists) {
      const again = keptID && body.querySelector('tr[data-id="' + CSS.escape(keptID) + '"]');
      if (again) window.zzLists.select(again, false);
      else window.zzLists.restore(grid);
    }
  }

  function drawCounters() {
    const all = Array.from(rows.values());
    const counted = all.filter((r) => r.scanned);
    const sum = counted.reduce((s, r) => s + r.fact, 0);
    let surN = 0, surS = 0, shortN = 0, shortS = 0;
    for (const r of all) {
      const d = diffOf(r);
      if (d > 0) { surN += 1; surS += amount(r.price, d); }
      if (d < 0) { shortN += 1; shortS += amount(r.price, -d); }
    }
    const parts = [
      T.scanned + counted.length + T.pos + qtyText(sum) + T.pcs,
      T.unscanned + (all.length - counted.length),
      T.surplus + surN + T.posOn + moneyText(surS) + T.rub,
      T.shortage + shortN + T.posOn + moneyText(shortS) + T.rub,
    ];
    if (unknown.length) parts.push(T.unknownCount + unknown.length);
    counters.textContent = '';
    for (const p of parts) {
      const span = document.createElement('span');
      span.textContent = p;
      counters.appendChild(span);
    }
    for (const button of filters.querySelectorAll('button[data-f]')) {
      const f = button.dataset.f;
      button.querySelector('.cnt').textContent = '(' + all.filter(PASSES[f]).length + ')';
      button.classList.toggle('on', f === filter);
    }
  }

  function drawUnknown() {
    const tbody = panel.querySelector('tbody');
    tbody.textContent = '';
    panel.querySelector('.cnt').textContent = String(unknown.length);
    panel.hidden = unknown.length === 0;
    panel.style.display = unknown.length ? '' : 'none';
    for (const u of unknown) {
      const tr = document.createElement('tr');
      tr.dataset.uid = String(u.id);
      cell(tr, u.code);
      cell(tr, qtyText(u.qty), 'num');
      if (draft) {
        const td = cell(tr, '');
        for (const [text, act] of [[T.bind, 'bind'], [T.create, 'create'], [T.edit, 'qty'], [T.drop, 'del']]) {
          const b = document.createElement('button');
          b.type = 'button';
          b.className = 'btn small';
          b.textContent = text;
          b.dataset.act = act;
          b.addEventListener('click', () => unknownAction(u, act));
          td.appendChild(b);
        }
      }
      tbody.appendChild(tr);
    }
  }

  function drawLinks() {
    const zero = zeroOn() ? '' : '&zero=0';
    document.getElementById('invSheetLink').href = base + 'invsheet?preview=1' + zero;
    document.getElementById('invCsvLink').href = base + 'invsheet?csv=1' + zero;
  }

  function draw() {
    drawRows();
    drawCounters();
    drawUnknown();
    drawLinks();
  }

  function rowElement(gid) {
    return body.querySelector('tr[data-id="' + CSS.escape(String(gid)) + '"]');
  }

  function flash(el, ms) {
    if (!el) return;
    el.classList.add('flash');
    setTimeout(() => el.classList.remove('flash'), ms);
  }

  // Shows a row just counted: the filter follows when it would hide it.
  function showRow(r) {
    if (filter !== 'scanned' && filter !== 'all' && !PASSES[filter](r)) filter = 'scanned';
    draw();
    const tr = rowElement(r.gid);
    if (tr) {
      if (window.zzLists) window.zzLists.select(tr, true);
      else tr.scrollIntoView({ block: 'nearest' });
      flash(tr, FLASH_MS);
    }
  }

  function setUnknown(list) {
    unknown = Array.isArray(list) ? list : [];
  }

  // ---------------------------------------------------------------------------
  // Scanning

  function scan() {
    const code = codeField.value;
    const qty = qtyField.value.trim() || '1';
    codeField.value = '';
    qtyField.value = '1';
    if (!code.trim()) return;
    call('invscan', { code, qty }).then((a) => {
      if (a.status === 'found' && a.row) {
        rows.set(a.row.gid, a.row);
        showRow(a.row);
        high();
        say('+' + qtyText(a.qty) + '  ' + a.row.name + T.factOf + qtyText(a.row.fact) + T.of +
          qtyText(a.row.book) + T.byBook, 'ok');
      } else {
        setUnknown(a.unknown);
        draw();
        low();
        say(T.unknownA + a.code + T.unknownB, 'bad');
        flash(panel.querySelector('tbody tr'), FLASH_UNKNOWN_MS);
      }
    }, failed);
  }

  // ---------------------------------------------------------------------------
  // Correcting the count

  function rowOf(tr) {
    return tr ? rows.get(Number(tr.dataset.gid || tr.dataset.id)) : null;
  }

  function fix(tr) {
    const r = rowOf(tr);
    if (!r || !draft) return;
    const answer = prompt(T.fixAskA + r.name + T.fixAskB + qtyText(r.book) + T.fixAskC,
      r.scanned ? qtyText(r.fact) : '');
    if (answer == null) return;
    const text = answer.trim().replace(',', '.');
    const n = Number(text);
    if (!text || !Number.isFinite(n) || n < 0) {
      alert(T.fixBad);
      return;
    }
    call('invset', { goods_id: String(r.gid), qty: text }).then((a) => {
      if (a.row) rows.set(a.row.gid, a.row);
      draw();
      const now = a.row || r;
      say(T.fixed + now.name + T.dash + qtyText(now.fact), 'ok');
    }, failed);
  }

  function del(tr) {
    const r = rowOf(tr);
    if (!r || !draft || !r.scanned) return;
    if (!confirm(T.delAskA + r.name + T.delAskB + qtyText(r.fact) + T.delAskC)) return;
    call('invset', { goods_id: String(r.gid), del: '1' }).then((a) => {
      if (!a.row || (a.row.book === 0 && !a.row.scanned)) rows.delete(r.gid);
      else rows.set(a.row.gid, a.row);
      draw();
      say(T.removed + r.name, 'ok');
    }, failed);
  }

  // ---------------------------------------------------------------------------
  // Unmatched codes and the bind dialog

  function unknownAction(u, act) {
    if (act === 'create') {
      location.href = '/goods/new?barcode=' + encodeURIComponent(u.code) + '&ret=' + encodeURIComponent('/docs/' + id);
      return;
    }
    if (act === 'bind') {
      openBind(u);
      return;
    }
    const fields = { uid: String(u.id), act };
    if (act === 'del') {
      if (!confirm(T.dropAskA + u.code + T.dropAskB)) return;
    } else {
      const answer = prompt(T.qtyAskA + u.code + T.qtyAskB, qtyText(u.qty));
      if (answer == null) return;
      fields.qty = answer.trim();
    }
    call('invunknown', fields).then((a) => {
      setUnknown(a.unknown);
      draw();
    }, failed);
  }

  let findTimer = 0;
  let findSeq = 0;

  function bindOpen() {
    return !dlg.hidden;
  }

  function openBind(u) {
    binding = u;
    document.getElementById('bindCode').textContent = u.code;
    bindQ.value = '';
    hitsBody.textContent = '';
    dlg.hidden = false;
    dlg.style.display = '';
    bindQ.focus();
  }

  function closeBind() {
    binding = null;
    clearTimeout(findTimer);
    dlg.hidden = true;
    dlg.style.display = 'none';
    if (codeField) codeField.focus();
  }

  function hitRows() {
    return Array.from(hitsBody.querySelectorAll('tr[data-id]'));
  }

  function pickHit(tr) {
    for (const r of hitRows()) r.classList.toggle('sel', r === tr);
    if (tr) tr.scrollIntoView({ block: 'nearest' });
  }

  function find() {
    const q = bindQ.value.trim();
    const seq = ++findSeq;
    if (!q) {
      hitsBody.textContent = '';
      return;
    }
    call('invfind?q=' + encodeURIComponent(q)).then((hits) => {
      if (seq !== findSeq) return;
      hitsBody.textContent = '';
      if (!hits.length) {
        const tr = document.createElement('tr');
        tr.className = 'empty';
        cell(tr, T.noHits).colSpan = 4;
        hitsBody.appendChild(tr);
        return;
      }
      for (const h of hits) {
        const tr = document.createElement('tr');
        tr.dataset.id = String(h.id);
        cell(tr, String(h.id));
        cell(tr, h.name);
        cell(tr, h.barcode);
        cell(tr, qtyText(h.qty), 'num');
        tr.addEventListener('click', () => pickHit(tr));
        tr.addEventListener('dblclick', () => bindTo(tr));
        hitsBody.appendChild(tr);
      }
      pickHit(hitRows()[0]);
    }, (e) => { if (e && e.message) alert(e.message); });
  }

  function bindTo(tr) {
    const u = binding;
    if (!u || !tr) return;
    call('invunknown', { uid: String(u.id), act: 'bind', goods_id: tr.dataset.id }).then((a) => {
      setUnknown(a.unknown);
      closeBind();
      if (a.row) {
        rows.set(a.row.gid, a.row);
        showRow(a.row);
      } else {
        draw();
      }
      high();
      say(T.boundA + u.code + T.boundB + (a.row ? a.row.name : '') + T.boundC + qtyText(u.qty), 'ok');
    }, (e) => { if (e && e.message) alert(e.message); });
  }

  bindQ.addEventListener('input', () => {
    clearTimeout(findTimer);
    findTimer = setTimeout(find, FIND_PAUSE_MS);
  });
  dlg.addEventListener('keydown', (e) => {
    const list = hitRows();
    const at = list.findIndex((r) => r.classList.contains('sel'));
    if (e.key === 'Escape') {
      e.preventDefault();
      closeBind();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (!list.length) return;
      const to = e.key === 'ArrowDown' ? Math.min(list.length - 1, at + 1) : Math.max(0, at - 1);
      pickHit(list[to]);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      bindTo(list[at]);
    }
  });
  dlg.addEventListener('click', (e) => {
    if (e.target === dlg) closeBind();
  });
  document.getElementById('bindClose').addEventListener('click', closeBind);

  // ---------------------------------------------------------------------------
  // Posting

  function confirmPost() {
    const all = Array.from(rows.values());
    const counted = all.filter((r) => r.scanned);
    let surN = 0, surS = 0, shortN = 0, shortS = 0;
    for (const r of all) {
      const d = diffOf(r);
      if (d > 0) { surN += 1; surS += amount(r.price, d); }
      if (d < 0) { shortN += 1; shortS += amount(r.price, -d); }
    }
    if (!counted.length && !surN && !shortN) {
      alert(T.nothing);
      return false;
    }
    const force = foot.querySelector('input[name="force"]');
    force.value = '';
    if (unknown.length) {
      if (!confirm(T.forceA + unknown.length + T.forceB)) return false;
      force.value = '1';
    }
    const lines = [T.postAsk, ''];
    if (shortN) lines.push(T.shortage + shortN + T.posOn + moneyText(shortS) + T.shortLine);
    if (surN) lines.push(T.surplus + surN + T.posOn + moneyText(surS) + T.surplusLine);
    if (!shortN && !surN) lines.push(T.even);
    const uncounted = all.length - counted.length;
    if (zeroOn() && uncounted > 0) lines.push('', T.zeroA + uncounted + T.zeroB);
    if (!confirm(lines.join('\n'))) return false;
    foot.submit();
    return true;
  }

  // ---------------------------------------------------------------------------
  // Keys, clicks and the buttons of the page

  function dialogOpen() {
    if (document.querySelector('.ctxmenu')) return true;
    for (const d of document.querySelectorAll('.dlg-back, dialog[open]')) {
      if (!d.hidden && d.getClientRects().length > 0) return true;
    }
    return false;
  }

  function inField(el) {
    return !!el && el.nodeType === 1 && (el.matches('input, textarea, select') || el.isContentEditable);
  }

  function moveSelection(down) {
    if (!window.zzLists) return;
    const list = Array.from(body.querySelectorAll('tr[data-id]'));
    if (!list.length) return;
    const cur = window.zzLists.selected(grid);
    const at = list.indexOf(cur);
    const to = at < 0 ? 0 : Math.min(list.length - 1, Math.max(0, at + (down ? 1 : -1)));
    window.zzLists.select(list[to], true);
  }

  if (codeField) {
    codeField.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.ctrlKey) {
        e.preventDefault();
        scan();
      } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        codeField.blur();
        moveSelection(e.key === 'ArrowDown');
      }
    });
    qtyField.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.ctrlKey) {
        e.preventDefault();
        codeField.focus();
      }
    });
    // Typing anywhere on the page types into the code field, ahead of the
    // list's type-to-search.
    document.addEventListener('keydown', (e) => {
      if (e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey || e.key.length !== 1) return;
      if (inField(document.activeElement) || dialogOpen()) return;
      e.preventDefault();
      codeField.focus();
      codeField.value += e.key;
    }, true);
    document.addEventListener('click', (e) => {
      const t = e.target;
      if (!(t instanceof Element) || bindOpen()) return;
      if (t.closest('input, select, textarea, button, a, label, table')) return;
      const sel = window.getSelection();
      if (sel && String(sel)) return;
      codeField.focus();
    });
  }

  filters.addEventListener('click', (e) => {
    const button = e.target.closest('button[data-f]');
    if (!button) return;
    filter = button.dataset.f;
    draw();
  });

  if (zeroBox) zeroBox.addEventListener('change', draw);

  const postButton = document.getElementById('invPost');
  if (postButton) {
    postButton.addEventListener('click', (e) => {
      e.preventDefault();
      confirmPost();
    });
  }
  const deleteButton = document.getElementById('invDelete');
  if (deleteButton) {
    deleteButton.addEventListener('click', (e) => {
      if (!confirm(T.deleteAsk)) e.preventDefault();
    });
  }
  const cancelButton = document.getElementById('invCancel');
  if (cancelButton) {
    cancelButton.addEventListener('click', (e) => {
      if (!confirm(T.cancelAsk)) e.preventDefault();
    });
  }

  const msg = document.getElementById('invMsg');
  if (msg) setTimeout(() => { msg.hidden = true; msg.style.display = 'none'; }, MSG_MS);

  window.inv = { fix, del, confirmPost };

  // ---------------------------------------------------------------------------
  // The count as it is stored

  call('inv.json').then((a) => {
    for (const r of a.rows || []) rows.set(r.gid, r);
    setUnknown(a.unknown);
    draw();
    if (codeField) codeField.focus();
  }, failed);
})();
