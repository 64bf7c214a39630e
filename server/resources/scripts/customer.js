/*
 * Fendrel's page script, loaded by every listing page right after jQuery.
 *
 * On a phone (a viewport of 600 CSS px or less) it adds a viewport tag and
 * one style block whose rules all sit in @media (max-width: 600px): the same
 * page and the same links, laid out as one row per entry. Wide screens see
 * no change. It also holds the page's own controls in a toolbar above the
 * table: the upload button (offerUpload) and the zip link (offerZip).
 *
 * Everything hangs off one object, window.fendrel. An error in any step
 * leaves the page as the server sent it.
 */
(function (window, document) {
  'use strict';

  // Texts the visitor reads.
  var texts = {
    upload: '上传文件',
    zip: '打包下载'
  };

  var phoneWidth = 600;

  // Phone rules first, then the toolbar's, which only apply once a control
  // is in it (the toolbar stays hidden while empty).
  var css = [
    '@media (max-width: ' + phoneWidth + 'px) {',
    '  body { margin: 0; -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }',
    // The page's 800 px column and its header banner.
    '  body > center > div { width: auto !important; }',
    '  body > center > div > div:first-child { height: auto !important; }',
    '  body > center > div > div:first-child img { display: block; width: 100%; height: auto; }',
    // The bottom banner keeps its 8:1 shape at any width.
    '  body > center iframe { display: block; width: 100% !important; height: auto !important;',
    '    aspect-ratio: 8 / 1; }',
    // One row per entry: the name on a line of its own, date and size below.
    '  table.file-content, table.file-content tbody { display: block; width: 100%; }',
    '  table.file-content { text-align: left; }',
    '  table.file-content tr { display: flex; flex-wrap: wrap; align-items: baseline;',
    '    border-bottom: 1px dashed #dedede; }',
    '  table.file-content tr.header { display: none; }',
    '  table.file-content td { display: block; box-sizing: border-box; min-width: 0; height: auto;',
    '    line-height: 1.4; border: none; padding: 0 8px; font-size: 16px; }',
    '  table.file-content td:first-child { flex: 1 0 100%; }',
    '  table.file-content td:nth-child(3) { display: none; }',
    '  table.file-content td:nth-child(2), table.file-content td:nth-child(4) {',
    '    font-size: 14px; color: #666; padding-bottom: 8px; text-align: left; }',
    '  table.file-content td:nth-child(4) { margin-left: auto; text-align: right; }',
    // The icon stays beside the first line of a long name.
    '  table.file-content td a { display: flex; align-items: flex-start; box-sizing: border-box;',
    '    min-height: 44px; padding: 10px 0 6px; line-height: 24px;',
    '    overflow-wrap: anywhere; word-break: break-word; }',
    '  table.file-content td a img.icon { flex: none; margin-top: 4px; }',
    '  body > center > div > div:last-child a { display: inline-block; padding: 12px 6px; font-size: 14px; }',
    '}',
    '#fx-toolbar { display: none; text-align: right; margin: 0 0 5px; }',
    '#fx-toolbar.fx-filled { display: block; }',
    '#fx-toolbar .fx-control { display: inline-block; margin-left: 6px; padding: 4px 12px;',
    '  font-size: 14px; line-height: 20px; color: #333; background: #f4f4f4;',
    '  border: 1px solid #ccc; border-radius: 3px; text-decoration: none; cursor: pointer; }',
    '@media (max-width: ' + phoneWidth + 'px) {',
    '  #fx-toolbar.fx-filled { display: flex; flex-wrap: wrap; gap: 8px; padding: 8px; margin: 0; }',
    '  #fx-toolbar .fx-control { flex: 1 1 auto; margin: 0; min-height: 44px; padding: 10px 12px;',
    '    font-size: 16px; text-align: center; box-sizing: border-box; }',
    '}'
  ].join('\n');

  var fendrel = {
    texts: texts,
    phoneWidth: phoneWidth
  };

  // A phone before the viewport tag exists lays the page out 980 px wide,
  // but its screen tells the real width. No user-agent sniffing.
  fendrel.isNarrow = function isNarrow() {
    var screenWidth = window.screen && window.screen.width ? window.screen.width : Infinity;
    var viewWidth = window.innerWidth || Infinity;
    return Math.min(screenWidth, viewWidth) <= phoneWidth;
  };

  // Whether the style block is in place (added now or before).
  fendrel.addStyle = function addStyle() {
    if (document.getElementById('fx-style'))
      return true;
    var style = document.createElement('style');
    style.id = 'fx-style';
    style.appendChild(document.createTextNode(css));
    (document.head || document.getElementsByTagName('head')[0]).appendChild(style);
    return true;
  };

  fendrel.addViewport = function addViewport() {
    if (document.querySelector('meta[name="viewport"]'))
      return;
    var meta = document.createElement('meta');
    meta.name = 'viewport';
    meta.content = 'width=device-width, initial-scale=1';
    (document.head || document.getElementsByTagName('head')[0]).appendChild(meta);
  };

  // The folder this page lists, always ending in "/".
  fendrel.folderUrl = function folderUrl() {
    var path = window.location.pathname;
    return path.charAt(path.length - 1) === '/' ? path : path + '/';
  };

  // The toolbar above the table, made on first use; hidden while empty.
  fendrel.toolbar = function toolbar() {
    var $ = window.jQuery;
    var $bar = $('#fx-toolbar');
    if (!$bar.length) {
      $bar = $('<div id="fx-toolbar"></div>');
      $('table.file-content').first().before($bar);
    }
    return $bar;
  };

  // Puts a control (an element with the class fx-control) into the toolbar
  // and shows the toolbar.
  fendrel.addControl = function addControl(control) {
    var $ = window.jQuery;
    return fendrel.toolbar().append($(control).addClass('fx-control')).addClass('fx-filled');
  };

  // Upload: a "上传文件" button (id fx-upload) when an OPTIONS request to
  // folderUrl() allows PUT. Filled in with the upload feature.
  fendrel.offerUpload = function offerUpload() {};

  // Zip download: a "打包下载" link (id fx-zip) to folderUrl() + '?zip'.
  // Filled in with the zip feature.
  fendrel.offerZip = function offerZip() {};

  // Runs one step; a failure stays inside it.
  fendrel.safely = function safely(step) {
    try {
      return step();
    } catch (e) {
      return undefined;
    }
  };

  window.fendrel = fendrel;

  // Right away, in the head, so the first paint already has the phone
  // layout. The viewport tag only follows its style: a phone-width viewport
  // without the phone rules would scroll sideways. The style goes in on wide
  // screens too (its rules apply to none of them), so a window made narrow
  // later gets the phone layout as well.
  if (fendrel.safely(fendrel.addStyle) && fendrel.safely(fendrel.isNarrow))
    fendrel.safely(fendrel.addViewport);

  if (window.jQuery) {
    window.jQuery(function () {
      fendrel.safely(fendrel.toolbar);
      fendrel.safely(fendrel.offerUpload);
      fendrel.safely(fendrel.offerZip);
    });
  }
})(window, document);
