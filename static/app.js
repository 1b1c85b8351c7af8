// The page script of every framed page: the behaviour of the lists
// (selection, context menus, keys, type-to-search, sorting, double click)
// and the small page helpers. docs/page-script.md is the contract that page
// templates rely on; keep the two in step.
//
// Every text that comes from the page's data is put in with textContent or
// value, never as HTML: names of goods and counterparties are typed by staff.
'use strict';

(function () {
  // ---------------------------------------------------------------------------
  // Texts and tables

  const T = {
    addTitle: 'Внести в документ',
    close: 'Закрыть',
    qty: 'Кол-во:',
    retail: 'Розница:',
    avail: 'Доступно:',
    sum: 'Сумма:',
    pieces: ' шт.',
    discountTip: 'Скидка',
    discountAsk: 'Скидка, %',
    ok: 'OK',
    cancel: 'Отмена',
    typed: 'Поиск: ',
    hideTree: 'Скрыть дерево',
    showTree: 'Показать дерево',
    collapse: 'Свернуть',
    returnAsk: 'Введите номер документа продажи',
  };
  // The refusal of deleting goods in stock, one at a time or ticked.
  const inStockText = (name) => 'Позиция "' + name + '" есть на остатках. Удаление запрещено!';

  const SEP = null;

  const GOODS_MENU = [
    { label: 'Новый', key: 'Ins', act: 'gnew' },
    { label: 'Услуга', act: 'gservice' },
    { label: 'Дубликат', key: 'F6', act: 'gdup' },
    { label: 'Изменить', key: 'F2', act: 'gedit' },
    SEP,
    { label: 'Удалить /Восст.', act: 'gdel' },
    SEP,
    {
      label: 'Отчёт',
      sub: [
        { label: 'Отчёт продаж', act: 'rsales' },
        { label: 'Отчет о резерве товара', act: 'rreserve' },
        { label: 'Отчёт движения товара', act: 'rmove' },
      ],
    },
    { label: 'История цен', key: 'F9', act: 'ghist' },
    SEP,
    { label: 'Запомнить', act: 'remember' },
    SEP,
    { label: 'Обновить', key: 'F5', act: 'reload' },
  ];

  const defaultLabel = (row) =>
    row && row.dataset.default === '1' ? 'Отменить по умолчанию' : 'Установить по умолчанию';

  const MENUS = {
    journal: [
      { label: 'Просмотр', act: 'open', def: true },
      { label: 'Удалить', act: 'docdel' },
      SEP,
      { label: 'Обновить', key: 'F5', act: 'reload' },
    ],
    docgoods: [{ label: 'Добавить в документ', act: 'open', def: true }, SEP, ...GOODS_MENU],
    goods: GOODS_MENU,
    lines: [
      { label: 'Исправить', act: 'linefix', def: true },
      { label: 'Убрать', act: 'linedel' },
    ],
    simple: [
      { label: 'Новый', key: 'Ctrl+Ins', act: 'snew' },
      { label: 'Изменить', act: 'sedit', def: true },
      { label: 'Удалить', act: 'sdel' },
      SEP,
      { label: defaultLabel, act: 'sdefault' },
    ],
    persons: [
      { label: 'Новый', act: 'pnew' },
      { label: 'Удалить', act: 'pdel' },
      SEP,
      { label: 'Отчёт', sub: [{ label: 'Отчёт продаж', act: 'psales' }] },
      SEP,
      { label: defaultLabel, act: 'pdefault' },
    ],
    labels: [
      { label: 'Внести в список', act: 'lcheck', def: true, tick: (row) => !!(row && checkboxOf(row) && checkboxOf(row).checked) },
      SEP,
      { label: 'Изменить количество', act: 'lqty' },
      SEP,
      { label: 'Убрать из списка', act: 'lremove' },
      { label: 'Очистить все', act: 'lclear' },
      SEP,
      { label: 'Обновить', key: 'F5', act: 'reload' },
    ],
    cats: [
      { label: 'Открыть', act: 'open', def: true },
      { label: 'Новая группа', key: 'Ins', act: 'cnew' },
      { label: 'Изменить', key: 'F2', act: 'open' },
      { label: 'Удалить', key: 'Del', act: 'cdel' },
      SEP,
      { label: 'Обновить', key: 'F5', act: 'reload' },
    ],
    invlines: [
      { label: 'Исправить количество', key: 'F2', act: 'invfix', def: true },
      { label: 'Убрать из пересчёта', key: 'Del', act: 'invdel' },
      SEP,
      { label: 'Карточка товара', act: 'invcard' },
      { label: 'Обновить', key: 'F5', act: 'reload' },
    ],
    none: [],
  };

  // Key names: the key, with "Ctrl+" when Ctrl is held; a letter with Ctrl in
  // lower case; Shift and Alt do not change the name.
  const KEYS = {
    journal: { Enter: 'open', Delete: 'docdel', F5: 'reload', 'Ctrl+p': 'print', 'Ctrl+n': 'newsale', F3: 'search' },
    docgoods: {
      Enter: 'open', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', Delete: 'gdel', F5: 'reload',
      'Ctrl+Enter': 'docpost', 'Ctrl+p': 'print', F3: 'search',
    },
    goods: {
      Enter: 'open', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', Delete: 'gdel', F5: 'reload',
      'Ctrl+p': 'print', F3: 'search',
    },
    lines: {
      Enter: 'linefix', Delete: 'linedel', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', F5: 'reload',
      'Ctrl+Enter': 'docpost', 'Ctrl+p': 'print', F3: 'search',
    },
    simple: { Enter: 'sedit', 'Ctrl+Insert': 'snew', Insert: 'snew', Delete: 'sdel', F2: 'sedit', F5: 'reload' },
    persons: { Enter: 'open', Insert: 'pnew', Delete: 'pdel', F5: 'reload', F3: 'search' },
    labels: { Enter: 'lcheck', Delete: 'lremove', F5: 'reload', F3: 'search' },
    cats: { Enter: 'open', Insert: 'cnew', F2: 'open', Delete: 'cdel', F5: 'reload' },
    invlines: { Enter: 'invfix', F2: 'invfix', Delete: 'invdel', F5: 'reload', 'Ctrl+Enter': 'docpost' },
    none: { F5: 'reload' },
  };

  // Actions that mean nothing without a row.
  const ROWLESS = new Set(['reload', 'gnew', 'gservice', 'snew', 'pnew', 'lclear', 'cnew', 'docpost', 'print', 'newsale', 'search']);

  const SEARCH_HEADS = ['наименование', 'название', 'партнер', 'категория'];
  const SEARCH_PAUSE_MS = 1200;
  const TYPED_SHOWN_MS = 1500;
  const NOTICE_MS = 4000;

  const ROW_KEY = 'zazaviruvuz.row.';
  const TREE_KEY = 'hideTree';

  const FIELDS = 'input, textarea, select, option, [contenteditable=""], [contenteditable="true"]';
  const CONTROLS = 'a, button, input, select, option, textarea, label';

  // ---------------------------------------------------------------------------
  // Small helpers

  function elementOf(node) {
    return node && node.nodeType === 1 ? node : node && node.parentElement;
  }

  function isField(el) {
    return !!el && el.nodeType === 1 && (el.matches('input, textarea, select') || el.isContentEditable);
  }

  function onField(el) {
    return !!(el && el.closest(FIELDS));
  }

  function consume(e) {
    e.preventDefault();
  }

  function store(key, value) {
    try { localStorage.setItem(key, value); } catch (_) { /* storage may be off */ }
  }

  function recall(key) {
    try { return localStorage.getItem(key); } catch (_) { return null; }
  }

  function go(url) {
    location.href = url;
  }

  function here() {
    return location.pathname + location.search;
  }

  function withField(url, name, value) {
    return url + (url.includes('?') ? '&' : '?') + encodeURIComponent(name) + '=' + encodeURIComponent(value);
  }

  function withRet(url, list) {
    return list.dataset.ret ? withField(url, 'ret', list.dataset.ret) : url;
  }

  function seg(v) {
    return encodeURIComponent(v || '');
  }

  // Submits a hidden form: the actions change data only by POST.
  function post(url, fields) {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = url;
    form.hidden = true;
    for (const [name, value] of Object.entries(fields || {})) {
      const input = document.createElement('input');
      input.type = 'hidden';
      input.name = name;
      input.value = value;
      form.appendChild(input);
    }
    document.body.appendChild(form);
    form.submit();
  }

  function submit(form) {
    if (form.requestSubmit) form.requestSubmit();
    else form.submit();
  }

  // White space removed, the first comma read as the decimal point; NaN when
  // the text does not begin with a number. Non-finite input is no number.
  function readNumber(text) {
    const n = parseFloat(String(text == null ? '' : text).replace(/\s+/g, '').replace(',', '.'));
    return Number.isFinite(n) ? n : NaN;
  }

  function numberOr0(text) {
    const n = readNumber(text);
    return Number.isNaN(n) ? 0 : n;
  }

  function kopecks(amount) {
    return Math.round(amount * 100);
  }

  // As the server writes amounts: "3 490,00", thousands set apart by a blank.
  function money(k) {
    const sign = k < 0 ? '-' : '';
    const [whole, cents] = (Math.abs(k) / 100).toFixed(2).split('.');
    return sign + whole.replace(/\B(?=(\d{3})+$)/g, ' ') + ',' + cents;
  }

  function notice(text, ms) {
    const box = document.createElement('div');
    box.className = 'toast';
    box.setAttribute('role', 'status');
    box.textContent = text;
    document.body.appendChild(box);
    setTimeout(() => box.remove(), ms);
  }

  // A page rule that sets display would beat the hidden attribute alone.
  function show(el, on) {
    el.hidden = !on;
    el.style.display = on ? '' : 'none';
  }

  function make(tag, cls, text) {
    const el = document.createElement(tag);
    if (cls) el.className = cls;
    if (text != null) el.textContent = text;
    return el;
  }

  // ---------------------------------------------------------------------------
  // Lists and selection

  let active = null;

  // Lists that are shown: a hidden table takes no keys and no Tab stop.
  function allLists() {
    return Array.from(document.querySelectorAll('table[data-menu]')).filter((t) => t.getClientRects().length > 0);
  }

  function kindOf(list) {
    return list.dataset.menu;
  }

  function listOf(el) {
    return el ? el.closest('table[data-menu]') : null;
  }

  function rowsOf(list) {
    const rows = [];
    for (const body of list.tBodies) {
      for (const row of body.rows) if (!row.classList.contains('empty')) rows.push(row);
    }
    return rows;
  }

  // The list row under an element: a tbody row of the list, not a placeholder.
  function rowOf(el) {
    const list = listOf(el);
    if (!list) return null;
    for (let row = el.closest('tr'); row; row = row.parentElement.closest('tr')) {
      const body = row.parentElement;
      if (body.tagName === 'TBODY' && body.parentElement === list) {
        return row.classList.contains('empty') ? null : row;
      }
      if (!list.contains(row.parentElement)) break;
    }
    return null;
  }

  function selectedRow(list) {
    return rowsOf(list).find((r) => r.classList.contains('sel')) || null;
  }

  function selectRow(list, row, scroll) {
    for (const r of list.querySelectorAll('tr.sel')) if (r !== row) r.classList.remove('sel');
    row.classList.add('sel');
    active = list;
    if (scroll) row.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  function rowKey(list) {
    return ROW_KEY + kindOf(list) + ':' + location.pathname;
  }

  function restore(list) {
    const rows = rowsOf(list);
    if (!rows.length) return;
    const id = recall(rowKey(list));
    const row = (id != null && rows.find((r) => r.dataset.id === id)) ||
      rows.find((r) => r.classList.contains('sel')) || rows[0];
    selectRow(list, row, false);
  }

  function activeList() {
    if (active && active.isConnected) return active;
    return allLists()[0] || null;
  }

  function scrollerOf(list) {
    for (let el = list.parentElement; el && el !== document.documentElement; el = el.parentElement) {
      const y = getComputedStyle(el).overflowY;
      if (y === 'auto' || y === 'scroll') return el;
    }
    return null;
  }

  function pageRows(list, rows) {
    const box = scrollerOf(list);
    const height = box ? box.clientHeight : 400;
    const rowHeight = (rows[0] && rows[0].offsetHeight) || 26;
    return Math.max(1, Math.floor(height / rowHeight) - 1);
  }

  function move(list, e) {
    const rows = rowsOf(list);
    if (!rows.length) return false;
    const cur = rows.indexOf(selectedRow(list));
    let to;
    switch (e.key) {
      case 'ArrowDown': to = cur < 0 ? 0 : cur + 1; break;
      case 'ArrowUp': to = cur < 0 ? 0 : cur - 1; break;
      case 'PageDown': to = cur < 0 ? 0 : cur + pageRows(list, rows); break;
      case 'PageUp': to = cur < 0 ? 0 : cur - pageRows(list, rows); break;
      case 'Home': if (e.ctrlKey) return false; to = 0; break;
      case 'End': if (e.ctrlKey) return false; to = rows.length - 1; break;
      default: return false;
    }
    selectRow(list, rows[Math.min(rows.length - 1, Math.max(0, to))], true);
    return true;
  }

  function switchList(list, back) {
    const lists = allLists();
    if (lists.length < 2) return false;
    const at = lists.indexOf(list);
    const next = lists[(at + (back ? -1 : 1) + lists.length) % lists.length];
    active = next;
    const row = selectedRow(next);
    if (row) selectRow(next, row, false);
    else restore(next);
    return true;
  }

  // ---------------------------------------------------------------------------
  // Context menu

  let menu = null; // { el, list, row, items: [{ entry, el, sub, subItems }], hot, subOf, subHot }
  // A right click is a right press and then the contextmenu event; the menu
  // key gives the event alone, after the key has opened the menu already.
  let rightPressed = false;

  function labelOf(entry, row) {
    return typeof entry.label === 'function' ? entry.label(row) : entry.label;
  }

  function defaultEntry(kind) {
    return (MENUS[kind] || []).find((e) => e && e.def) || null;
  }

  function buildItem(entry, row) {
    const item = make('div', 'item' + (entry.def ? ' def' : ''));
    const ticked = entry.tick ? entry.tick(row) : !!entry.def;
    item.append(
      make('span', 'chk', ticked ? '✔' : ''),
      make('span', 'lbl', labelOf(entry, row)),
      make('span', 'key', entry.key || ''),
      make('span', 'arr', entry.sub ? '▸' : ''),
    );
    return item;
  }

  function buildMenu(entries, row, cls) {
    const el = make('div', cls);
    const items = [];
    for (const entry of entries) {
      if (entry === SEP) {
        el.appendChild(make('div', 'sep'));
        continue;
      }
      const item = { entry, el: buildItem(entry, row), sub: null, subItems: [] };
      if (entry.sub) {
        const sub = buildMenu(entry.sub, row, 'ctxmenu sub');
        item.sub = sub.el;
        item.subItems = sub.items;
        sub.el.style.display = 'none';
        item.el.appendChild(sub.el);
      }
      el.appendChild(item.el);
      items.push(item);
    }
    return { el, items };
  }

  function placeSub(item) {
    const sub = item.sub;
    sub.style.position = 'fixed';
    sub.style.display = 'block';
    const r = item.el.getBoundingClientRect();
    const w = sub.offsetWidth;
    const h = sub.offsetHeight;
    let x = r.right;
    if (x + w > innerWidth) x = Math.max(0, r.left - w);
    let y = r.top;
    if (y + h > innerHeight) y = Math.max(0, innerHeight - h);
    sub.style.left = x + 'px';
    sub.style.top = y + 'px';
  }

  function hideSub(item) {
    if (item.sub) item.sub.style.display = 'none';
    if (menu && menu.subOf === item) {
      menu.subOf = null;
      menu.subHot = -1;
    }
  }

  function highlight(items, index) {
    items.forEach((it, i) => it.el.classList.toggle('hot', i === index));
  }

  function openMenu(list, row, x, y) {
    closeMenu();
    const entries = MENUS[kindOf(list)] || [];
    if (!entries.length) return;
    const target = row || selectedRow(list);
    const built = buildMenu(entries, target, 'ctxmenu');
    const el = built.el;
    el.setAttribute('role', 'menu');
    el.style.position = 'fixed';
    el.style.display = 'block';
    el.style.left = '0px';
    el.style.top = '0px';
    document.body.appendChild(el);
    const w = el.offsetWidth;
    const h = el.offsetHeight;
    if (x + w > innerWidth) x = Math.max(0, x - w);
    if (y + h > innerHeight) y = Math.max(0, y - h);
    el.style.left = x + 'px';
    el.style.top = y + 'px';
    menu = { el, list, row: target, items: built.items, hot: -1, subOf: null, subHot: -1 };

    built.items.forEach((item, i) => {
      item.el.addEventListener('mouseenter', () => {
        if (!menu) return;
        menu.hot = i;
        highlight(menu.items, i);
        if (item.sub) placeSub(item);
      });
      item.el.addEventListener('mouseleave', () => hideSub(item));
      if (item.entry.act) item.el.addEventListener('click', (e) => { e.stopPropagation(); choose(item.entry); });
      item.subItems.forEach((subItem, j) => {
        subItem.el.addEventListener('mouseenter', () => highlight(item.subItems, j));
        subItem.el.addEventListener('click', (e) => { e.stopPropagation(); choose(subItem.entry); });
      });
    });
    el.addEventListener('mousedown', (e) => e.preventDefault());
  }

  function closeMenu() {
    if (!menu) return;
    menu.el.remove();
    menu = null;
  }

  function choose(entry) {
    if (!menu || !entry.act) return;
    const { list, row } = menu;
    closeMenu();
    run(entry.act, list, row && row.isConnected ? row : selectedRow(list));
  }

  function openMenuAtSelection(list) {
    const row = selectedRow(list);
    let x;
    let y;
    if (row) {
      const r = row.getBoundingClientRect();
      x = r.left + 60;
      y = r.bottom;
    } else {
      const r = list.getBoundingClientRect();
      x = r.left + 60;
      y = r.top + 40;
    }
    openMenu(list, row, x, y);
  }

  // Keys while a menu is open. Inside an opened submenu the arrows and Enter
  // act on its entries, Arrow Left goes back to the top level.
  function menuKey(e) {
    const m = menu;
    const cyc = (i, n, d) => (i < 0 ? (d > 0 ? 0 : n - 1) : (i + d + n) % n);
    if (e.key === 'Escape') {
      closeMenu();
      return true;
    }
    if (m.subOf) {
      const subs = m.subOf.subItems;
      switch (e.key) {
        case 'ArrowDown': case 'ArrowUp':
          m.subHot = cyc(m.subHot, subs.length, e.key === 'ArrowDown' ? 1 : -1);
          highlight(subs, m.subHot);
          return true;
        case 'ArrowLeft':
          hideSub(m.subOf);
          return true;
        case 'Enter':
          if (m.subHot >= 0) choose(subs[m.subHot].entry);
          return true;
        case 'ArrowRight':
          return true;
      }
      return false;
    }
    const hot = m.items[m.hot];
    switch (e.key) {
      case 'ArrowDown': case 'ArrowUp':
        m.hot = cyc(m.hot, m.items.length, e.key === 'ArrowDown' ? 1 : -1);
        highlight(m.items, m.hot);
        for (const it of m.items) if (it.sub) hideSub(it);
        return true;
      case 'ArrowRight': case 'Enter':
        if (hot && hot.sub) {
          placeSub(hot);
          m.subOf = hot;
          m.subHot = 0;
          highlight(hot.subItems, 0);
        } else if (hot && e.key === 'Enter') {
          choose(hot.entry);
        }
        return true;
    }
    return false;
  }

  // ---------------------------------------------------------------------------
  // Actions

  function goodsId(row) {
    return row.dataset.gid || row.dataset.id || '';
  }

  function checkboxOf(row) {
    return row.querySelector('input[type="checkbox"]');
  }

  function pick(row, on) {
    const box = checkboxOf(row);
    if (box) box.checked = on;
    row.classList.toggle('picked', on);
  }

  function postButton() {
    return document.querySelector('button[name="then"][value="post"], input[type="submit"][name="then"][value="post"]');
  }

  function searchField() {
    return document.querySelector(
      '[form="searchForm"][name="q"], #searchForm [name="q"], input[name="q"]:not([type="hidden"])');
  }

  function refDialog() {
    return document.getElementById('refDlg');
  }

  function run(act, list, row) {
    if (!row && !ROWLESS.has(act)) return;
    const kind = kindOf(list);
    const name = row ? row.dataset.name || '' : '';
    const gid = row ? goodsId(row) : '';
    switch (act) {
      case 'open':
        if (kind === 'docgoods' && row.dataset.href) addDialog(row);
        else if (row.dataset.href) go(row.dataset.href);
        return;
      case 'reload':
        location.reload();
        return;
      case 'docdel': {
        const ask = row.dataset.state === 'posted'
          ? 'Отменить проведённый документ ' + name + '? Остатки откатятся.'
          : 'Удалить документ ' + name + '?';
        if (confirm(ask)) post('/docs/' + seg(row.dataset.id) + '/cancel', { ret: '/journal' });
        return;
      }
      case 'gnew':
      case 'gservice': {
        let url = act === 'gnew' ? '/goods/new' : '/goods/new?service=1';
        if (list.dataset.cat) url = withField(url, 'cat', list.dataset.cat);
        go(withRet(url, list));
        return;
      }
      case 'gdup':
        go(withRet('/goods/new?from=' + seg(gid), list));
        return;
      case 'gedit':
        go(withRet('/goods/' + seg(gid), list));
        return;
      case 'gdel': {
        const deleted = row.dataset.deleted === '1';
        if (!deleted && numberOr0(row.dataset.qty) > 0) {
          notice(inStockText(name), NOTICE_MS);
          return;
        }
        const ask = deleted ? 'Восстановить товар «' + name + '»?' : 'Удалить товар «' + name + '»?';
        if (confirm(ask)) post('/goods/' + seg(gid) + '/toggle', { ret: here() });
        return;
      }
      case 'rsales':
        go(withField('/goods/' + seg(gid) + '/history?kind=sale', 'ret', here()));
        return;
      case 'rreserve':
        go(withField('/goods/' + seg(gid) + '/history?kind=reserve', 'ret', here()));
        return;
      case 'rmove':
        go('/reports/movement?goods=' + seg(gid));
        return;
      case 'ghist':
        go(withField('/goods/' + seg(gid) + '/history?kind=prices', 'ret', here()));
        return;
      case 'remember':
        if (row.dataset.id != null) store(rowKey(list), row.dataset.id);
        return;
      case 'linefix': {
        const field = row.querySelector('[name="line_qty"], [name="line_retail"], [name="line_purchase"]');
        if (field) {
          field.focus();
          if (field.select) field.select();
        }
        return;
      }
      case 'linedel':
        if (row.dataset.del) post(row.dataset.del, {});
        return;
      case 'snew':
        if (refDialog()) openRefDialog(null);
        else focusField(list.tFoot && list.tFoot.querySelector('[name="name"]'));
        return;
      case 'sedit':
        if (refDialog()) openRefDialog(row);
        else focusField(row.querySelector('[name="name"]'));
        return;
      case 'sdel': {
        const used = row.dataset.used;
        if (used != null && used !== '' && used !== '0') {
          alert('Нельзя удалить: используется в товарах (' + used + ')');
          return;
        }
        if (confirm('Удалить «' + name + '»?')) {
          post('/refs/' + seg(list.dataset.table) + '/save', { id: row.dataset.id || '', delete: '1' });
        }
        return;
      }
      case 'sdefault':
        post('/refs/' + seg(list.dataset.table) + '/default',
          { id: row.dataset.default === '1' ? '0' : row.dataset.id || '' });
        return;
      case 'pnew':
        go(withRet('/persons/new?kind=' + seg(list.dataset.kind || 'individual'), list));
        return;
      case 'pdel':
        if (confirm('Удалить контрагента «' + name + '»?')) {
          post('/persons/' + seg(row.dataset.id) + '/delete', { kind: list.dataset.kind || '' });
        }
        return;
      case 'psales':
        go('/journal?type=sale&person=' + seg(row.dataset.id));
        return;
      case 'pdefault':
        post('/persons/' + seg(row.dataset.id) + '/default',
          { kind: list.dataset.kind || '', off: row.dataset.default === '1' ? '1' : '' });
        return;
      case 'lcheck':
        pick(row, true);
        return;
      case 'lqty': {
        const field = row.querySelector('input[name^="n_"]');
        const answer = prompt('Количество ценников для «' + name + '»:', field ? field.value : '1');
        if (answer == null) return;
        const text = answer.trim();
        if (/^\d+$/.test(text) && Number(text) > 0) {
          if (field) field.value = String(Number(text));
          pick(row, true);
        }
        return;
      }
      case 'lremove':
        pick(row, false);
        return;
      case 'lclear':
        for (const r of rowsOf(list)) pick(r, false);
        return;
      case 'cnew':
        go(row ? '/categories/new?parent=' + seg(row.dataset.id) : '/categories/new');
        return;
      case 'cdel':
        if (confirm('Удалить группу «' + name + '»? Товары останутся без группы, подгруппы поднимутся на уровень выше.')) {
          post('/categories/save', {
            id: row.dataset.id || '',
            name: name || '-',
            parent_id: row.dataset.parent || '0',
            delete: '1',
          });
        }
        return;
      case 'invfix':
      case 'invdel': {
        const inv = window.inv;
        const fn = inv && (act === 'invfix' ? inv.fix : inv.del);
        if (typeof fn === 'function') fn.call(inv, row);
        return;
      }
      case 'invcard':
        go('/goods/' + seg(gid));
        return;
      case 'docpost': {
        const button = postButton();
        if (button) button.click();
        return;
      }
      case 'print':
        if (document.getElementById('jform')) journalPrint();
        else window.print();
        return;
      case 'newsale':
        go('/newdoc/sale');
        return;
      case 'search':
        focusField(searchField());
        return;
    }
  }

  function focusField(field) {
    if (!field) return;
    field.focus();
    if (field.select) field.select();
  }

  // ---------------------------------------------------------------------------
  // Dialogs. While one is open the list keys rest; the dialog owns Enter and
  // Escape.

  let addDlg = null; // { back, ok, close }

  function pageDialogOpen() {
    for (const d of document.querySelectorAll('.dlg-back, dialog[open]')) {
      if (!d.hidden && d.getClientRects().length > 0) return true;
    }
    return false;
  }

  // The frame of a dialog the script builds: the backdrop, the box and its
  // heading with the close mark; `cls` is added to both the backdrop (as
  // cls + "-back") and the box.
  function dialogShell(cls, title) {
    const back = make('div', cls ? 'dlg-back ' + cls + '-back' : 'dlg-back');
    const box = make('div', cls ? 'dlg ' + cls : 'dlg');
    box.setAttribute('role', 'dialog');
    box.setAttribute('aria-modal', 'true');
    back.appendChild(box);
    const head = make('div', 'dlg-h');
    const closeMark = make('span', 'x', '✕');
    closeMark.title = T.close;
    head.append(make('span', 'dlg-t', title), closeMark);
    return { back, box, head, closeMark };
  }

  function addDialog(row) {
    closeAddDialog();
    const { back, box, head, closeMark } = dialogShell('', T.addTitle);

    const grid = make('div', 'dlg-grid');
    const field = (id, label, value, readOnly) => {
      const l = make('label', null, label);
      l.htmlFor = id;
      const input = make('input');
      input.id = id;
      input.type = 'text';
      input.autocomplete = 'off';
      input.value = value;
      input.readOnly = !!readOnly;
      grid.append(l, input);
      return input;
    };
    const basePrice = row.dataset.price || '0,00';
    const qty = field('addQty', T.qty, '1,000');
    const price = field('addRetail', T.retail, basePrice);
    grid.append(make('span', null, T.avail),
      make('span', 'dlg-avail', row.dataset.service === '1' ? '—' : (row.dataset.qty || '0') + T.pieces));
    const sum = field('addSum', T.sum, '', true);

    const foot = make('div', 'dlg-f');
    const button = (text, cls) => {
      const b = make('button', cls, text);
      b.type = 'button';
      foot.appendChild(b);
      return b;
    };
    const pct = button('%', 'btn');
    pct.title = T.discountTip;
    const ok = button(T.ok, 'btn primary');
    const cancel = button(T.cancel, 'btn');

    box.append(head, make('div', 'dlg-name', row.dataset.name || ''), grid, foot);

    const recount = () => {
      const q = Math.round(numberOr0(qty.value) * 1000);
      const p = kopecks(numberOr0(price.value));
      sum.value = money(Math.round((q * p) / 1000));
    };
    const close = () => closeAddDialog();
    const accept = () => {
      const q = numberOr0(qty.value);
      if (!(q > 0)) {
        qty.focus();
        return;
      }
      close();
      const url = withField(row.dataset.href, 'qty', String(q).replace('.', ','));
      go(withField(url, 'retail', price.value.replace(/\s+/g, '')));
    };
    qty.addEventListener('input', recount);
    price.addEventListener('input', recount);
    pct.addEventListener('click', () => {
      const answer = prompt(T.discountAsk, '0');
      const d = answer == null ? 0 : readNumber(answer);
      if (d > 0 && d < 100) {
        price.value = money(Math.round((kopecks(numberOr0(basePrice)) * (100 - d)) / 100));
        recount();
      }
      // Back in the price field, Enter means OK instead of pressing "%" again.
      price.focus();
      price.select();
    });
    ok.addEventListener('click', accept);
    cancel.addEventListener('click', close);
    closeMark.addEventListener('click', close);

    document.body.appendChild(back);
    addDlg = { back, accept, close };
    recount();
    qty.focus();
    qty.select();
  }

  function closeAddDialog() {
    if (!addDlg) return;
    addDlg.back.remove();
    addDlg = null;
  }

  function dialogKey(e) {
    if (addDlg) {
      if (e.key === 'Escape') {
        consume(e);
        addDlg.close();
      } else if (e.key === 'Enter' && !e.ctrlKey && !e.altKey && !e.metaKey &&
        !(e.target && e.target.closest && e.target.closest('button'))) {
        consume(e);
        addDlg.accept();
      }
      return true;
    }
    const ref = refDialog();
    if (ref && !ref.hidden) {
      if (e.key === 'Escape') {
        consume(e);
        closeRefDialog(ref);
      }
      return true;
    }
    return false;
  }

  // A hidden field keeps the focus until the browser's next rendering step;
  // a list key pressed meanwhile would go to it, so give the focus up now.
  function closeRefDialog(dlg) {
    const f = document.activeElement;
    if (f && dlg.contains(f)) f.blur();
    show(dlg, false);
  }

  // The entry dialog of a reference page: the element "refDlg" with a form of
  // the fields "id", "name" and, for markup groups, "pct".
  function openRefDialog(row) {
    const dlg = refDialog();
    const form = dlg.querySelector('form');
    const set = (name, value) => {
      const f = form && form.elements.namedItem(name);
      if (f && 'value' in f) f.value = value;
    };
    set('id', row ? row.dataset.id || '0' : '0');
    set('name', row ? row.dataset.name || '' : '');
    set('pct', row ? row.dataset.pct || '0' : '0');
    const title = dlg.querySelector('.dlg-title');
    if (title) title.textContent = (row ? dlg.dataset.edit : dlg.dataset.new) || '';
    show(dlg, true);
    focusField(form && form.elements.namedItem('name'));
  }

  // ---------------------------------------------------------------------------
  // Keyboard

  function keyName(e) {
    let key = e.key;
    if (e.ctrlKey) {
      // Ctrl+letter by the physical key, so a Russian layout acts the same.
      if (/^Key[A-Z]$/.test(e.code || '')) key = e.code.slice(3);
      if (key.length === 1) key = key.toLowerCase();
      return 'Ctrl+' + key;
    }
    return key;
  }

  function onKey(e) {
    if (e.defaultPrevented || e.isComposing) return;
    if (menu) {
      if (menuKey(e)) {
        consume(e);
        return;
      }
    }
    if (dialogKey(e) || pageDialogOpen()) return;
    if (e.key === 'Escape') {
      closeMenu();
      const f = document.activeElement;
      if (isField(f)) f.blur();
      consume(e);
      return;
    }
    const name = keyName(e);
    if (name === 'Ctrl+Enter') {
      const button = postButton();
      if (button) {
        consume(e);
        button.click();
        return;
      }
    }
    if (isField(e.target) || isField(document.activeElement)) return;
    const list = activeList();
    if (!list) return;
    if (move(list, e)) {
      consume(e);
      return;
    }
    if (e.key === 'Tab') {
      if (switchList(list, e.shiftKey)) consume(e);
      return;
    }
    if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
      consume(e);
      openMenuAtSelection(list);
      return;
    }
    const act = (KEYS[kindOf(list)] || KEYS.none)[name];
    if (act) {
      consume(e);
      run(act, list, selectedRow(list));
      return;
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) {
      if (typeSearch(list, e.key)) consume(e);
    }
  }

  // ---------------------------------------------------------------------------
  // Type-to-search

  let typed = '';
  let typedAt = 0;
  let typedBox = null;
  let typedTimer = 0;

  const fold = (s) => s.toLowerCase().replace(/ё/g, 'е');

  // Visual column of a cell, counting the spans before it.
  function columnOf(cell) {
    let col = 0;
    for (const c of cell.parentElement.cells) {
      if (c === cell) return col;
      col += c.colSpan || 1;
    }
    return -1;
  }

  function cellAt(row, col) {
    let at = 0;
    for (const c of row.cells) {
      const span = c.colSpan || 1;
      if (col < at + span) return c;
      at += span;
    }
    return null;
  }

  function searchColumn(list) {
    if (!list.tHead) return -1;
    for (const th of list.tHead.querySelectorAll('th')) {
      if (th.closest('table') !== list) continue;
      const text = fold(th.textContent);
      if (SEARCH_HEADS.some((h) => text.includes(h))) return columnOf(th);
    }
    return -1;
  }

  function typeSearch(list, ch) {
    const col = searchColumn(list);
    if (col < 0) return false;
    const now = Date.now();
    typed = (now - typedAt <= SEARCH_PAUSE_MS ? typed : '') + ch.toLowerCase();
    typedAt = now;
    const rows = rowsOf(list);
    const text = (r) => {
      const c = cellAt(r, col);
      return c ? c.textContent.trim().toLowerCase() : '';
    };
    const row = rows.find((r) => text(r).startsWith(typed)) || rows.find((r) => text(r).includes(typed));
    if (row) selectRow(list, row, true);
    showTyped(list);
    return true;
  }

  function showTyped(list) {
    if (!typedBox) {
      typedBox = make('div', 'typed');
      typedBox.style.position = 'fixed';
      document.body.appendChild(typedBox);
    }
    typedBox.textContent = T.typed + typed;
    const r = list.getBoundingClientRect();
    const box = scrollerOf(list);
    let bottom = Math.min(r.bottom, innerHeight);
    if (box) bottom = Math.min(bottom, box.getBoundingClientRect().bottom);
    typedBox.style.left = Math.max(0, r.left) + 8 + 'px';
    typedBox.style.top = bottom - 26 + 'px';
    typedBox.hidden = false;
    typedBox.style.display = 'block';
    clearTimeout(typedTimer);
    typedTimer = setTimeout(() => show(typedBox, false), TYPED_SHOWN_MS);
  }

  // ---------------------------------------------------------------------------
  // Sorting

  const DATE_RE = /^(\d{1,2})\.(\d{1,2})\.(\d{4}|\d{2})(?:\s+(\d{1,2}):(\d{2})(?::(\d{2}))?)?$/;
  const TIME_RE = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/;
  const collator = new Intl.Collator('ru', { sensitivity: 'base', numeric: true });

  function dateKey(text) {
    const m = DATE_RE.exec(text);
    if (!m) return 0;
    let year = Number(m[3]);
    if (m[3].length === 2) year += 2000;
    return ((((year * 100 + Number(m[2])) * 100 + Number(m[1])) * 100 + Number(m[4] || 0)) * 100 +
      Number(m[5] || 0)) * 100 + Number(m[6] || 0);
  }

  function timeKey(text) {
    const m = TIME_RE.exec(text);
    return m ? (Number(m[1]) * 60 + Number(m[2])) * 60 + Number(m[3] || 0) : 0;
  }

  // How a column compares: dates and times first, then numbers, then text.
  function sortKeys(texts) {
    const filled = texts.filter((t) => t !== '');
    if (filled.length && filled.every((t) => DATE_RE.test(t))) return { keys: texts.map(dateKey), cmp: byNumber };
    if (filled.length && filled.every((t) => TIME_RE.test(t))) return { keys: texts.map(timeKey), cmp: byNumber };
    const numbers = texts.map(readNumber);
    if (texts.every((t, i) => t.replace(/\s+/g, '') === '' || !Number.isNaN(numbers[i]))) {
      return { keys: numbers.map((n) => (Number.isNaN(n) ? 0 : n)), cmp: byNumber };
    }
    return { keys: texts, cmp: (a, b) => collator.compare(a, b) };
  }

  function byNumber(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function sortBy(list, th) {
    const dir = th.classList.contains('asc') ? 'desc' : 'asc';
    for (const h of list.tHead.querySelectorAll('th')) h.classList.remove('asc', 'desc');
    th.classList.add(dir);
    const col = columnOf(th);
    const sign = dir === 'asc' ? 1 : -1;
    const rows = rowsOf(list);
    const texts = rows.map((r) => {
      const c = cellAt(r, col);
      return c ? c.textContent.trim() : '';
    });
    const { keys, cmp } = sortKeys(texts);
    const order = rows.map((row, i) => ({ row, key: keys[i] }));
    order.sort((a, b) => sign * cmp(a.key, b.key));
    for (const { row } of order) row.parentElement.appendChild(row);
    let n = 0;
    for (const { row } of order) {
      for (const cell of row.cells) {
        if (cell.classList.contains('n') && cell.textContent.trim() !== '') cell.textContent = String(++n);
      }
    }
    const sel = selectedRow(list);
    if (sel) sel.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  // ---------------------------------------------------------------------------
  // Mouse

  function onMouseDown(e) {
    const t = elementOf(e.target);
    rightPressed = e.button === 2;
    if (menu && !menu.el.contains(t)) closeMenu();
    const list = listOf(t);
    if (!list) return;
    const row = rowOf(t);
    if (row) selectRow(list, row, false);
    else active = list;
    if (e.button !== 0 || onField(t)) return;
    if (list.dataset.open !== 'click') e.preventDefault();
    if (isField(document.activeElement)) document.activeElement.blur();
  }

  function onContextMenu(e) {
    const t = elementOf(e.target);
    const byMouse = rightPressed;
    rightPressed = false;
    if (!byMouse && menu) {
      consume(e);
      return;
    }
    const list = listOf(t);
    const row = list ? rowOf(t) : null;
    if (onField(t) && !row) return;
    consume(e);
    if (!list) {
      closeMenu();
      return;
    }
    if (row) selectRow(list, row, false);
    else active = list;
    openMenu(list, row, e.clientX, e.clientY);
  }

  function onDoubleClick(e) {
    const t = elementOf(e.target);
    const row = rowOf(t);
    if (!row || t.closest(CONTROLS)) return;
    const list = listOf(row);
    const def = defaultEntry(kindOf(list));
    if (def) run(def.act, list, row);
    else if (row.dataset.href) go(row.dataset.href);
  }

  function onClick(e) {
    if (e.button !== 0 || e.defaultPrevented) return;
    const t = elementOf(e.target);
    if (!t) return;

    const ref = refDialog();
    if (ref && t.closest('[data-close]') && ref.contains(t)) {
      consume(e);
      closeRefDialog(ref);
      return;
    }

    const back = t.closest('a');
    if (back && returnLink(back)) {
      consume(e);
      askReturn();
      return;
    }

    const list = listOf(t);
    if (list) {
      const header = t.closest('th');
      if (header && list.tHead && list.tHead.contains(header) && header.closest('table') === list) {
        if (!header.matches('.n, .ico, .sort, .star') && !t.closest('input, select, textarea, button, a, label')) {
          sortBy(list, header);
        }
        return;
      }
      const row = rowOf(t);
      if (row && list.dataset.open === 'click' && row.dataset.href && !t.closest(CONTROLS)) go(row.dataset.href);
      return;
    }
    const row = t.closest('tr[data-href]');
    if (row && !t.closest(CONTROLS)) go(row.dataset.href);
  }

  // ---------------------------------------------------------------------------
  // Page helpers

  function returnLink(a) {
    if (!a.href) return false;
    try {
      const url = new URL(a.href, location.href);
      return url.origin === location.origin && url.pathname === '/newdoc/return' && url.search === '';
    } catch (_) {
      return false;
    }
  }

  function askReturn() {
    const answer = prompt(T.returnAsk, '');
    if (answer == null) return;
    const number = answer.trim();
    go(number === '' ? '/newdoc/return' : '/newdoc/return?sale=' + encodeURIComponent(number));
  }

  // The goods card reloads itself for the chosen group, keeping "ret" and the
  // rest of the query.
  function initCategoryChoice() {
    document.addEventListener('change', (e) => {
      const t = e.target;
      if (!(t instanceof HTMLSelectElement) || t.name !== 'category_id') return;
      let url = location.pathname + '?cat=' + encodeURIComponent(t.value);
      const retField = document.querySelector('input[type="hidden"][name="ret"]');
      const ret = retField ? retField.value : '';
      if (ret) url += '&ret=' + encodeURIComponent(ret);
      const rest = location.search.replace(/^\?/, '').split('&').filter((part) => {
        const key = decodeURIComponent(part.split('=')[0].replace(/\+/g, ' '));
        return part !== '' && key !== 'cat' && !(ret && key === 'ret');
      });
      if (rest.length) url += '&' + rest.join('&');
      go(url);
    });
  }

  function initDocPage() {
    const search = document.getElementById('searchForm');
    if (search) {
      document.addEventListener('keydown', (e) => {
        const t = e.target;
        if (e.key !== 'Enter' || e.ctrlKey || !(t instanceof HTMLInputElement) || t.form !== search) return;
        consume(e);
        submit(search);
      });
    }

    const toggle = document.getElementById('hideTree');
    if (toggle) {
      const apply = (hide) => {
        for (const tree of document.querySelectorAll('.tree')) show(tree, !hide);
        toggle.textContent = hide ? T.showTree : T.hideTree;
      };
      let hidden = recall(TREE_KEY) === '1';
      apply(hidden);
      toggle.addEventListener('click', (e) => {
        consume(e);
        hidden = !hidden;
        apply(hidden);
        store(TREE_KEY, hidden ? '1' : '0');
      });
    }

    document.addEventListener('click', (e) => {
      const button = elementOf(e.target) && elementOf(e.target).closest('.paycycle');
      if (!button) return;
      consume(e);
      const holder = button.closest('.pay') || document.querySelector('.pay');
      const box = holder && (holder.matches('select') ? holder : holder.querySelector('select'));
      if (!box || box.disabled || !box.options.length) return;
      box.selectedIndex = (box.selectedIndex + 1) % box.options.length;
      box.dispatchEvent(new Event('change', { bubbles: true }));
    });

    // The print box: a.printlink[data-print] opens the print page in a new
    // window with the form chosen in its .printbox, "preview" from the box's
    // check box and "all" from the document's "print_all" switch.
    document.addEventListener('click', (e) => {
      const link = elementOf(e.target) && elementOf(e.target).closest('a.printlink[data-print]');
      if (!link) return;
      consume(e);
      const box = link.closest('.printbox') || link;
      const form = box.querySelector('select');
      const preview = box.querySelector('input[type="checkbox"]');
      const all = document.querySelector('input[name="print_all"]');
      window.open(link.dataset.print + '?form=' + encodeURIComponent(form ? form.value : '') +
        '&preview=' + (preview && preview.checked ? '1' : '0') +
        '&all=' + (all && all.checked ? '1' : '0'), '_blank');
    });
  }

  // Group trees: links a[data-l] carry their level; only the top level is
  // shown at first, the current group's branch is opened.
  function initTree(tree) {
    const links = Array.from(tree.querySelectorAll('a[data-l]'));
    if (!links.length) return;
    const nodes = links.map((a) => ({ a, level: Number(a.dataset.l) || 0, parent: null, kids: [], open: false, mark: null }));
    const stack = [];
    for (const node of nodes) {
      while (stack.length && stack[stack.length - 1].level >= node.level) stack.pop();
      node.parent = stack.length ? stack[stack.length - 1] : null;
      if (node.parent) node.parent.kids.push(node);
      stack.push(node);
    }
    const shown = (node) => {
      for (let p = node.parent; p; p = p.parent) if (!p.open) return false;
      return true;
    };
    const closeBranch = (node) => {
      node.open = false;
      node.kids.forEach(closeBranch);
    };
    const draw = () => {
      for (const node of nodes) {
        const visible = shown(node);
        show(node.a, visible);
        if (node.mark) {
          show(node.mark, visible);
          node.mark.textContent = node.open ? '⌄' : '›';
        }
      }
    };
    for (const node of nodes) {
      if (!node.kids.length) continue;
      node.mark = make('span', 'tg');
      node.mark.addEventListener('click', (e) => {
        consume(e);
        if (node.open) closeBranch(node);
        else node.open = true;
        draw();
      });
      node.a.before(node.mark);
    }
    const current = nodes.find((n) => n.a.classList.contains('on'));
    for (let n = current; n; n = n.parent) n.open = true;
    for (const tool of tree.querySelectorAll('.ttools *')) {
      const label = (tool.title || tool.textContent || '').trim();
      if (tool.dataset.tree !== 'collapse' && label !== T.collapse) continue;
      tool.addEventListener('click', (e) => {
        consume(e);
        nodes.forEach((n) => { n.open = false; });
        draw();
      });
    }
    draw();
  }

  // Buttons that ask a number before they submit their form.
  function onAskClick(e) {
    const t = elementOf(e.target);
    const button = t && t.closest('[data-ask]');
    if (!button || e.defaultPrevented) return;
    consume(e);
    const answer = prompt(button.dataset.ask, button.dataset.def != null ? button.dataset.def : '0');
    if (answer == null || answer.trim() === '') return;
    button.value = answer.trim();
    const form = button.form;
    if (!form) return;
    if (button.type === 'submit' && form.requestSubmit) {
      form.requestSubmit(button);
      return;
    }
    // A plain button carries its field and its target itself.
    if (button.name) {
      const carry = document.createElement('input');
      carry.type = 'hidden';
      carry.name = button.name;
      carry.value = button.value;
      form.appendChild(carry);
    }
    const target = button.getAttribute('formaction');
    if (target) form.action = target;
    form.submit();
  }

  function initBulkDelete() {
    const buttons = document.querySelectorAll('.bulkdel');
    const ticked = () => Array.from(document.querySelectorAll('input.gsel')).filter((b) => b.checked);
    const update = () => {
      const n = ticked().length;
      for (const button of buttons) {
        show(button, n > 0);
        const count = button.querySelector('b, strong');
        if (count) count.textContent = String(n);
      }
    };
    document.addEventListener('change', (e) => {
      const t = e.target;
      if (!(t instanceof HTMLInputElement)) return;
      if (t.classList.contains('gall')) {
        for (const box of document.querySelectorAll('input.gsel')) box.checked = t.checked;
      }
      if (t.classList.contains('gall') || t.classList.contains('gsel')) update();
    });
    for (const button of buttons) {
      button.addEventListener('click', (e) => {
        consume(e);
        const rows = ticked().map((b) => b.closest('tr')).filter(Boolean);
        if (!rows.length) return;
        // Goods in stock are not deleted, as one at a time they are not.
        const inStock = rows.find((r) => numberOr0(r.dataset.qty) > 0);
        if (inStock) {
          notice(inStockText(inStock.dataset.name || ''), NOTICE_MS);
          return;
        }
        const lines = ['Удалить выбранные позиции: ' + rows.length + '?', ''];
        for (const row of rows.slice(0, 10)) lines.push('• ' + (row.dataset.name || ''));
        if (rows.length > 10) lines.push('… и ещё ' + (rows.length - 10));
        lines.push('', 'Старые продажи и документы не изменятся. Вернуть: Справочник товаров → галочка «удалённые».');
        if (!confirm(lines.join('\n'))) return;
        const ids = rows.map((r) => goodsId(r)).filter((id) => id !== '');
        post('/goods/bulkdel', { ids: ids.join(','), ret: here() });
      });
    }
    update();
  }

  // Price-tag lists: a ticked row is a picked row; the header box ticks all.
  function initLabels() {
    for (const list of document.querySelectorAll('table[data-menu="labels"]')) {
      for (const row of rowsOf(list)) {
        const box = checkboxOf(row);
        if (box) row.classList.toggle('picked', box.checked);
      }
    }
    document.addEventListener('change', (e) => {
      const t = e.target;
      if (!(t instanceof HTMLInputElement) || t.type !== 'checkbox') return;
      const list = t.closest('table[data-menu="labels"]');
      if (!list) return;
      if (list.tHead && list.tHead.contains(t)) {
        for (const row of rowsOf(list)) pick(row, t.checked);
        return;
      }
      const row = rowOf(t);
      if (row && checkboxOf(row) === t) row.classList.toggle('picked', t.checked);
    });
  }

  let journalForm = null;

  function journalPrint() {
    const choice = document.getElementById('jprint');
    if (journalForm && choice && choice.value === 'sales') {
      const query = new URLSearchParams(new FormData(journalForm));
      query.set('print', 'sales');
      window.open('/journal?' + query.toString(), '_blank');
      return;
    }
    window.print();
  }

  function initJournal() {
    const form = document.getElementById('jform');
    if (!form) return;
    journalForm = form;
    const type = document.getElementById('jftype');
    const valueFields = () => Array.from(form.querySelectorAll('.jfv'));
    const controlsOf = (f) => (isField(f) ? [f] : Array.from(f.querySelectorAll('input, select, textarea')));
    const current = () => valueFields().find((f) => type && f.dataset.f === type.value) || null;
    const showChosen = () => {
      for (const f of valueFields()) {
        const on = !!type && f.dataset.f === type.value;
        show(f, on);
        for (const c of controlsOf(f)) c.disabled = !on;
      }
    };
    showChosen();
    form.addEventListener('change', (e) => {
      const t = e.target;
      if (t === type) {
        showChosen();
        const f = current();
        const control = f && controlsOf(f)[0];
        if (control && control.tagName === 'INPUT') control.focus();
        else submit(form);
        return;
      }
      const inValue = t.closest && t.closest('.jfv');
      const picked = inValue && t.tagName === 'INPUT' && t.type === 'hidden';
      if ((inValue && t.tagName === 'SELECT') || picked || (t.tagName === 'INPUT' && t.type === 'date')) submit(form);
    });
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.ctrlKey && e.target.closest && e.target.closest('.jfv')) {
        consume(e);
        submit(form);
      }
    });
    const printLink = document.getElementById('jprintbtn');
    if (printLink) {
      printLink.addEventListener('click', (e) => {
        consume(e);
        journalPrint();
      });
    }
    const allUsers = document.getElementById('jallusers');
    if (allUsers) {
      allUsers.addEventListener('click', (e) => {
        consume(e);
        const mine = form.querySelector('input[name="mine"]');
        if (mine) {
          mine.remove();
        } else {
          const field = document.createElement('input');
          field.type = 'hidden';
          field.name = 'mine';
          field.value = '1';
          form.appendChild(field);
        }
        submit(form);
      });
    }
  }

  // Phone mask: "+7 (999) 123-45-67" grows as the digits arrive.
  function phoneText(text) {
    let digits = text.replace(/\D/g, '');
    if (!digits) return '';
    if (digits[0] === '8' || digits[0] === '7') digits = digits.slice(1);
    digits = digits.slice(0, 10);
    let out = '+7';
    if (digits.length > 0) out += ' (' + digits.slice(0, 3);
    if (digits.length >= 3) out += ')';
    if (digits.length > 3) out += ' ' + digits.slice(3, 6);
    if (digits.length > 6) out += '-' + digits.slice(6, 8);
    if (digits.length > 8) out += '-' + digits.slice(8, 10);
    return out;
  }

  function onPhoneInput(e) {
    const t = e.target;
    if (!(t instanceof HTMLInputElement)) return;
    if (e.inputType && e.inputType.startsWith('delete')) return;
    if (t.dataset.phone === 'auto') {
      if (!/^\s*[\d+]/.test(t.value)) return;
    } else if (t.name !== 'phone' && t.name !== 'self_phone') {
      return;
    }
    const text = phoneText(t.value);
    if (text !== t.value) t.value = text;
  }

  // ---------------------------------------------------------------------------
  // Update prompt (the self-update offer): added with the self-update.
  //
  // Every framed page asks the server for the offer when it has loaded and
  // then hourly. "Позже" is remembered per version for an hour in the local
  // storage key "updLater" as "version|milliseconds".

  const UPD = {
    title: 'Selvantteam Магазин — обновление',
    offer: 'Доступна версия ',
    yours: ' (у вас ',
    news: 'Что нового:',
    noNotes: '—',
    keep: 'База и настройки сохранятся, перед обновлением делается копия базы. Программа перезапустится сама.',
    apply: 'Обновить',
    later: 'Позже',
    loading: 'Скачиваю…',
    installing: 'Устанавливаю, программа перезапустится…',
  };
  const UPD_LATER_KEY = 'updLater';
  const UPD_POLL_MS = 60 * 60 * 1000;
  const UPD_LATER_MS = 60 * 60 * 1000;

  let updDlg = null; // the open dialog's backdrop

  function updLaterHolds(version) {
    let stored = '';
    try {
      stored = localStorage.getItem(UPD_LATER_KEY) || '';
    } catch (e) {
      return false;
    }
    const bar = stored.lastIndexOf('|');
    if (bar < 0 || stored.slice(0, bar) !== version) return false;
    const when = Number(stored.slice(bar + 1));
    return Number.isFinite(when) && Date.now() - when < UPD_LATER_MS;
  }

  function updRememberLater(version) {
    try {
      localStorage.setItem(UPD_LATER_KEY, version + '|' + Date.now());
    } catch (e) {
      // Without storage the offer simply comes back at the next poll.
    }
  }

  function updCloseDialog() {
    if (!updDlg) return;
    updDlg.remove();
    updDlg = null;
  }

  function updShowDialog(state) {
    const version = String(state.version);
    const { back, box, head, closeMark } = dialogShell('upd', UPD.title);

    const body = make('div', 'upd-body');
    body.style.padding = '10px 12px';
    const offer = make('p', 'upd-offer', UPD.offer + version + UPD.yours + String(state.current || '') + ')');
    const notes = typeof state.notes === 'string' && state.notes !== '' ? state.notes : UPD.noNotes;
    const news = make('div', 'upd-notes', UPD.news + '\n' + notes);
    Object.assign(news.style, { maxHeight: '40vh', overflow: 'auto', whiteSpace: 'pre-wrap', margin: '8px 0' });
    const note = make('p', 'upd-status', UPD.keep);
    body.append(offer, news, note);

    const foot = make('div', 'dlg-f');
    const button = (text, cls) => {
      const b = make('button', cls, text);
      b.type = 'button';
      foot.appendChild(b);
      return b;
    };
    const apply = button(UPD.apply, 'btn primary upd-apply');
    const later = button(UPD.later, 'btn upd-later');
    box.append(head, body, foot);

    const postpone = () => {
      updRememberLater(version);
      updCloseDialog();
    };
    const enable = (on) => {
      apply.disabled = !on;
      later.disabled = !on;
      apply.textContent = on ? UPD.apply : UPD.loading;
    };
    closeMark.addEventListener('click', postpone);
    later.addEventListener('click', postpone);
    apply.addEventListener('click', async () => {
      enable(false);
      let ok = false;
      let text = '';
      try {
        const r = await fetch('/update/apply', { method: 'POST', credentials: 'same-origin', cache: 'no-store' });
        ok = r.ok;
        text = await r.text();
      } catch (e) {
        text = String(e && e.message ? e.message : e);
      }
      if (!ok) {
        alert(text);
        enable(true);
        return;
      }
      // The program ends and starts again; the dialog stays until then.
      note.textContent = UPD.installing;
      apply.textContent = UPD.apply;
    });

    document.body.appendChild(back);
    updDlg = back;
    apply.focus();
  }

  async function updCheck() {
    if (updDlg) return;
    let state = null;
    try {
      const r = await fetch('/update/status', { cache: 'no-store', credentials: 'same-origin' });
      if (!r.ok) return;
      state = await r.json();
    } catch (e) {
      return;
    }
    if (!state || typeof state.version !== 'string' || state.version === '') return;
    if (updDlg || updLaterHolds(state.version)) return;
    updShowDialog(state);
  }

  // The framed pages only: the sign-in page and the standalone pages carry
  // no frame.
  function initUpdatePrompt() {
    if (location.pathname === '/login' || !document.body.classList.contains('app')) return;
    updCheck();
    setInterval(updCheck, UPD_POLL_MS);
  }

  if (document.readyState === 'complete') initUpdatePrompt();
  else window.addEventListener('load', initUpdatePrompt);

  // ---------------------------------------------------------------------------
  // Choice fields with suggestions: span.suggest[data-suggest] holding the
  // shown name (a text field) and the chosen id (a hidden field). Typing
  // asks data-suggest + "q" for [{id, name}] after a pause; picking one sets
  // both fields and fires "change" on the hidden one; a text that is no
  // longer the chosen name leaves the hidden field at data-none ("").

  const SUGGEST_PAUSE_MS = 250;

  function initSuggest(box) {
    const text = box.querySelector('input[type="text"]');
    const value = box.querySelector('input[type="hidden"]');
    if (!text || !value || !box.dataset.suggest) return;
    const none = box.dataset.none || '';
    let chosen = text.value;
    let list = null;
    let items = [];
    let hot = -1;
    let timer = 0;
    let asked = 0;
    const close = () => {
      if (list) list.remove();
      list = null;
      items = [];
      hot = -1;
    };
    const highlight = (i) => {
      hot = i;
      items.forEach((el, k) => el.classList.toggle('hot', k === i));
      if (items[i]) items[i].scrollIntoView({ block: 'nearest' });
    };
    const pick = (i) => {
      const el = items[i];
      if (!el) return;
      value.value = el.dataset.id;
      text.value = el.textContent;
      chosen = text.value;
      close();
      value.dispatchEvent(new Event('change', { bubbles: true }));
    };
    const draw = (hits) => {
      close();
      if (!Array.isArray(hits) || !hits.length) return;
      list = make('div', 'suggest-list');
      hits.forEach((h, i) => {
        const el = make('div', 'item', String(h.name));
        el.dataset.id = String(h.id);
        el.addEventListener('mousedown', (e) => {
          consume(e);
          pick(i);
        });
        el.addEventListener('mousemove', () => highlight(i));
        list.appendChild(el);
        items.push(el);
      });
      box.appendChild(list);
      highlight(0);
    };
    const find = () => {
      const q = text.value.trim();
      const n = ++asked;
      if (!q) {
        close();
        return;
      }
      const url = box.dataset.suggest + (box.dataset.suggest.includes('?') ? '&' : '?') + 'q=' + encodeURIComponent(q);
      fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
        .then((r) => (r.ok ? r.json() : []))
        .then((hits) => {
          if (n === asked && document.activeElement === text) draw(hits);
        }, () => {});
    };
    text.addEventListener('input', () => {
      if (text.value !== chosen) value.value = none;
      clearTimeout(timer);
      timer = setTimeout(find, SUGGEST_PAUSE_MS);
    });
    text.addEventListener('keydown', (e) => {
      if (!list) return;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        consume(e);
        const to = e.key === 'ArrowDown' ? Math.min(items.length - 1, hot + 1) : Math.max(0, hot - 1);
        highlight(to);
      } else if (e.key === 'Enter' && !e.ctrlKey) {
        // The pick is the field's Enter: no form sees it.
        consume(e);
        e.stopPropagation();
        pick(hot);
      } else if (e.key === 'Escape') {
        consume(e);
        e.stopPropagation();
        close();
      }
    });
    text.addEventListener('blur', close);
  }

  // ---------------------------------------------------------------------------
  // Start

  function start() {
    document.querySelectorAll('table[data-menu]').forEach((list) => restore(list));
    active = allLists()[0] || null;

    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onMouseDown, true);
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('dblclick', onDoubleClick);
    document.addEventListener('click', onAskClick);
    document.addEventListener('click', onClick);
    document.addEventListener('input', onPhoneInput);
    document.addEventListener('selectstart', (e) => {
      const t = elementOf(e.target);
      if (listOf(t) && !onField(t)) consume(e);
    });
    window.addEventListener('resize', closeMenu);
    window.addEventListener('blur', closeMenu);

    initCategoryChoice();
    initDocPage();
    document.querySelectorAll('.tree').forEach(initTree);
    initBulkDelete();
    initLabels();
    initJournal();
    document.querySelectorAll('span.suggest').forEach(initSuggest);

    const scanAsk = document.getElementById('scanAsk');
    if (scanAsk && scanAsk.dataset.id) {
      for (const list of document.querySelectorAll('table[data-menu="docgoods"]')) {
        const row = rowsOf(list).find((r) => r.dataset.id === scanAsk.dataset.id);
        if (!row) continue;
        selectRow(list, row, true);
        if (row.dataset.href) addDialog(row);
        break;
      }
    }
  }

  // For page scripts that draw list rows themselves (the inventory page).
  window.zzLists = {
    select(row, scroll) {
      const list = listOf(row);
      if (list) selectRow(list, row, !!scroll);
    },
    selected: selectedRow,
    restore,
    active: activeList,
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
