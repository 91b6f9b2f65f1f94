import { Star } from "lucide-react";
import { useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/Button";
import { Input } from "../../components/Form";
import type { AddressBookEntry } from "../../lib/types";
import { DashboardCard } from "./DashboardCard";
import { filterFavorites } from "./dashboardData";

export function FavoritesCard({ favorites, onConnect }: {
  favorites: AddressBookEntry[];
  onConnect: (address: string) => void;
}) {
  const { t } = useTranslation("dashboard");
  const [search, setSearch] = useState("");
  const shown = useMemo(() => filterFavorites(favorites, search), [favorites, search]);

  return (
    <DashboardCard icon={Star} title={t("favorites")}>
      <Input
        className="dashboard-search"
        type="search"
        placeholder={t("searchFavorites")}
        aria-label={t("searchFavoritesAria")}
        value={search}
        onChange={(event) => setSearch(event.target.value)}
      />
      {favorites.length === 0 ? (
        <div className="dashboard-empty">{t("noFavorites")}</div>
      ) : shown.length === 0 ? (
        <div className="dashboard-empty">{t("noFavoritesSearch")}</div>
      ) : (
        <div className="dashboard-favorite-list">
          {shown.map((entry) => (
            <div key={entry.id} className="dashboard-favorite-item">
              <Star size={16} className="dashboard-favorite-icon" fill="currentColor" />
              <div className="dashboard-favorite-info">
                <div className="dashboard-favorite-name">{entry.name}</div>
                <div className="dashboard-favorite-id">{entry.address}</div>
              </div>
              <Button size="sm" onClick={() => onConnect(entry.address)}>{t("connect")}</Button>
            </div>
          ))}
        </div>
      )}
    </DashboardCard>
  );
}
